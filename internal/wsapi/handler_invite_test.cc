/*
 * Drives the three invite operations against a real store in a temporary directory and compares
 * the reply frames, as exact text wherever the reply is fixed. The payload helpers build request
 * JSON from test keys, As() passes it to one handler method under a chosen session key, and the
 * expected text is a literal or comes from Reason(). Each test gets its own store, so invite ids
 * can repeat between tests. Inside a test the order of calls matters, because later expectations
 * rest on what earlier calls left stored.
 */
#include "internal/wsapi/handler_invite.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/crypto/canonical.h"
#include "internal/crypto/keys.h"
#include "internal/crypto/test_keys.h"
#include "internal/invites/store.h"
#include "internal/protocol/frame.h"

namespace kestrune::wsapi {
namespace {

namespace fs = std::filesystem;
using crypto::testing::TestKey;

// The fixture never sets clock_, so the tests rely on a default ManualClock reading this second:
// the claim receipt is expected to carry it as claimed_at.
constexpr int64_t kT0 = 1700000000;

// The same word fills both message and reason, and the comparison is textual, so field order
// counts too. The word goes in unescaped and must need no JSON escaping.
std::string Reason(const std::string& r) {
  return R"({"type":"error","payload":{"message":")" + r + R"(","reason":")" + r + R"("}})";
}

class InviteHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/invite-handler-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The store receives the node's secret; ClaimReplies checks the receipt's signature with the
    // public half of the same key.
    auto s = invites::Store::Open(dir_ + "/invites.db", node_.secret, clock_);
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    handler_ = std::make_unique<InviteHandler>(store_.get());
  }
  void TearDown() override {
    // The store is closed before its directory is deleted. handler_ keeps its raw pointer, so it
    // must not be called after this.
    store_.reset();
    fs::remove_all(dir_);
  }

  // A `signer` other than the owner leaves the owner field alone and only makes the signature
  // wrong, which separates invalid_signature from foreign_owner.
  std::string PublishPayload(const TestKey& owner, uint8_t id, int64_t expiry, const TestKey* signer = nullptr) {
    protocol::PublishInviteRequest req;
    req.descriptor.invite_id = Base64UrlEncode(Bytes(16, id));
    req.descriptor.owner = owner.pub_b64;
    req.descriptor.expiry = expiry;
    req.descriptor.sig = (signer ? *signer : owner)
                             .Sign(crypto::InviteInput(req.descriptor.invite_id, req.descriptor.owner, expiry));
    return json::Encode(req);
  }
  std::string ClaimPayload(uint8_t id, const TestKey& claimer) {
    return json::Encode(protocol::ClaimInviteRequest{Base64UrlEncode(Bytes(16, id)), claimer.pub_b64});
  }
  std::string CancelPayload(uint8_t id) {
    return json::Encode(protocol::CancelInviteRequest{Base64UrlEncode(Bytes(16, id))});
  }
  // Any type other than the first two runs Cancel, so a misspelt name would not be noticed here.
  std::string As(const TestKey& session, std::string_view type, std::string_view payload) {
    if (type == "publish_invite") return handler_->Publish(payload, session.pub_b64);
    if (type == "claim_invite") return handler_->Claim(payload, session.pub_b64);
    return handler_->Cancel(payload, session.pub_b64);
  }

  TestKey node_{9}, alice_{1}, bob_{2};
  ManualClock clock_;
  std::string dir_;
  std::unique_ptr<invites::Store> store_;
  std::unique_ptr<InviteHandler> handler_;
};

TEST_F(InviteHandlerTest, PublishReplies) {
  for (std::string_view bad : {"", "[]", "{\"descriptor\":5}", "{\"descriptor\":{\"expiry\":1.5}}"}) {
    EXPECT_EQ(As(alice_, "publish_invite", bad), Reason("invalid_payload")) << bad;
  }
  // Someone else's descriptor is refused before its signature is looked at.
  EXPECT_EQ(As(bob_, "publish_invite", PublishPayload(alice_, 1, kT0 + 60, &bob_)), Reason("foreign_owner"));
  EXPECT_EQ(As(alice_, "publish_invite", PublishPayload(alice_, 1, kT0 + 60, &bob_)), Reason("invalid_signature"));
  EXPECT_EQ(As(alice_, "publish_invite", PublishPayload(alice_, 1, kT0 + 60)), R"({"type":"invite_published"})");
  // A valid descriptor with a new expiry does not replace the stored invite.
  EXPECT_EQ(As(alice_, "publish_invite", PublishPayload(alice_, 1, kT0 + 90)), Reason("invite_exists"));
  // The id is taken as well, yet the signature is what gets reported: it is checked before the
  // store is asked about duplicates.
  EXPECT_EQ(As(alice_, "publish_invite", PublishPayload(alice_, 1, kT0 + 90, &bob_)), Reason("invalid_signature"));
}

TEST_F(InviteHandlerTest, ClaimReplies) {
  ASSERT_EQ(As(alice_, "publish_invite", PublishPayload(alice_, 1, kT0 + 60)), R"({"type":"invite_published"})");
  // Expiry equal to the current second is accepted on publish, but the claim of invite 2 below
  // gets expired: the expiry second itself no longer counts as valid.
  ASSERT_EQ(As(alice_, "publish_invite", PublishPayload(alice_, 2, kT0)), R"({"type":"invite_published"})");

  EXPECT_EQ(As(bob_, "claim_invite", "null"), Reason("claimer_mismatch"));  // null decodes as an empty request
  EXPECT_EQ(As(bob_, "claim_invite", "{"), Reason("invalid_payload"));
  EXPECT_EQ(As(bob_, "claim_invite", ClaimPayload(1, alice_)), Reason("claimer_mismatch"));
  EXPECT_EQ(As(bob_, "claim_invite", ClaimPayload(3, bob_)), Reason("not_found"));
  EXPECT_EQ(As(bob_, "claim_invite", ClaimPayload(2, bob_)), Reason("expired"));

  const std::string reply = As(bob_, "claim_invite", ClaimPayload(1, bob_));
  auto frame = protocol::DecodeFrame(reply);
  ASSERT_TRUE(frame) << reply;
  EXPECT_EQ(frame->type, "invite_claimed");
  auto receipt = protocol::DecodePayload<protocol::ClaimReceipt>(frame->payload);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->claimer, bob_.pub_b64);
  EXPECT_EQ(receipt->owner, alice_.pub_b64);
  EXPECT_EQ(receipt->claimed_at, kT0);
  // A missing node_sig becomes empty bytes, so the test reports a failed check instead of reading
  // an empty optional.
  EXPECT_TRUE(crypto::Verify(node_.pub,
                             crypto::ClaimInput(receipt->invite_id, receipt->owner, receipt->claimer, kT0),
                             receipt->node_sig.value_or(Bytes{})));

  EXPECT_EQ(As(bob_, "claim_invite", ClaimPayload(1, bob_)), Reason("already_claimed"));
  EXPECT_EQ(As(alice_, "claim_invite", ClaimPayload(1, alice_)), Reason("already_claimed"));
}

TEST_F(InviteHandlerTest, CancelReplies) {
  ASSERT_EQ(As(alice_, "publish_invite", PublishPayload(alice_, 1, kT0 + 60)), R"({"type":"invite_published"})");
  EXPECT_EQ(As(alice_, "cancel_invite", "\"x\""), Reason("invalid_payload"));
  EXPECT_EQ(As(alice_, "cancel_invite", CancelPayload(5)), Reason("not_found"));
  // The refused cancel must leave the invite in place, or the owner's cancel on the next line
  // would get not_found.
  EXPECT_EQ(As(bob_, "cancel_invite", CancelPayload(1)), Reason("not_owner"));
  EXPECT_EQ(As(alice_, "cancel_invite", CancelPayload(1)), R"({"type":"invite_cancelled"})");
  EXPECT_EQ(As(bob_, "claim_invite", ClaimPayload(1, bob_)), Reason("not_found"));
}

TEST_F(InviteHandlerTest, StoreFailuresAreInternalErrors) {
  ASSERT_EQ(As(alice_, "publish_invite", PublishPayload(alice_, 1, kT0 + 60)), R"({"type":"invite_published"})");
  // The closed store object still exists, so the handler's pointer stays valid and each call below
  // fails inside the store.
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(As(alice_, "publish_invite", PublishPayload(alice_, 2, kT0 + 60)), Reason("internal_error"));
  EXPECT_EQ(As(bob_, "claim_invite", ClaimPayload(1, bob_)), Reason("internal_error"));
  EXPECT_EQ(As(alice_, "cancel_invite", CancelPayload(1)), Reason("internal_error"));
}

}  // namespace
}  // namespace kestrune::wsapi
