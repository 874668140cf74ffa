// Invites and revocations through a real node: publish, claim, cancel and
// expiry of invites, with claim receipts signed by the node's own key; and
// revocations published and withdrawn.
#include <gtest/gtest.h>

#include "internal/crypto/canonical.h"
#include "internal/crypto/keys.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "lib/base/encoding.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

// Runs invite and revocation requests against a running node and compares the reply text, mostly
// as exact JSON strings. The fixture opens sessions for two identities before each test, and its
// helpers turn typed payloads into frames, send them and hand back the next frame read on that
// same session. Replies are paired with requests by order alone, so each reply must be read before
// the next request goes out. Steps within a test build on what the node stored earlier, so their
// order matters.
constexpr const char* kPublished = R"({"type":"invite_published"})";

class Invites : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the connects below would run with a node that never came up.
    if (HasFatalFailure()) return;
    a = Connect(alice);
    b = Connect(bob);
  }

  // Returns a string, so it cannot use ASSERT_*, which needs a void function. A missing reply
  // becomes "<no reply>", which equals no expected reply, so the caller's comparison fails with
  // readable text.
  template <class T>
  std::string Request(WsClient& c, const char* type, const T& payload) {
    EXPECT_TRUE(c.Send(protocol::EncodeFrame(type, payload)));
    return c.Read().value_or("<no reply>");
  }
  std::string Publish(WsClient& c, const protocol::InviteDescriptor& d) {
    return Request(c, "publish_invite", protocol::PublishInviteRequest{d});
  }
  // The claimer's key travels in the payload, separately from the session's identity, so a test
  // can make the two disagree.
  std::string Claim(WsClient& c, const std::string& invite_id, const Identity& claimer) {
    return Request(c, "claim_invite", protocol::ClaimInviteRequest{invite_id, claimer.key});
  }
  std::string Cancel(WsClient& c, const std::string& invite_id) {
    return Request(c, "cancel_invite", protocol::CancelInviteRequest{invite_id});
  }

  // GoogleTest builds a new fixture object for each test, so every test works with fresh keys.
  const Identity alice = Identity::Generate(), bob = Identity::Generate(), carol = Identity::Generate();
  std::unique_ptr<WsClient> a, b;
};

TEST_F(Invites, PublishClaimCancel) {
  const auto invite = MakeInvite(bob, NowSeconds() + 3600);
  ASSERT_EQ(Publish(*b, invite), kPublished);
  EXPECT_EQ(Publish(*b, invite), ReasonError("invite_exists"));

  // The clock is read on both sides of the claim because the node picks claimed_at itself. With
  // readings of 100 and 101, a receipt stamped 100 or 101 passes.
  const int64_t before = NowSeconds();
  const std::string reply = Claim(*a, invite.invite_id, alice);
  const int64_t after = NowSeconds();
  auto frame = protocol::DecodeFrame(reply);
  ASSERT_TRUE(frame && frame->type == "invite_claimed") << reply;
  auto receipt = protocol::DecodePayload<protocol::ClaimReceipt>(frame->payload);
  ASSERT_TRUE(receipt) << reply;
  EXPECT_EQ(receipt->invite_id, invite.invite_id);
  EXPECT_EQ(receipt->owner, bob.key);
  EXPECT_EQ(receipt->claimer, alice.key);
  EXPECT_GE(receipt->claimed_at, before);
  EXPECT_LE(receipt->claimed_at, after);
  // Signed by the key the node announces at start-up.
  auto line = Node().WaitForLine("node signer pubkey: ", std::chrono::seconds(1));
  ASSERT_TRUE(line);
  // "pubkey: " is 8 characters long, so the substring starts at the encoded key itself.
  auto node_pub = crypto::DecodePublicKey(line->substr(line->find("pubkey: ") + 8));
  ASSERT_TRUE(node_pub) << *line;
  ASSERT_TRUE(receipt->node_sig);
  // The signed bytes are rebuilt from the receipt's own fields, so the signature must cover the
  // same id, owner, claimer and time that were checked above.
  const Bytes input = crypto::ClaimInput(receipt->invite_id, receipt->owner, receipt->claimer, receipt->claimed_at);
  EXPECT_TRUE(crypto::Verify(*node_pub, input, *receipt->node_sig));

  // One claim per invite, whoever asks again.
  EXPECT_EQ(Claim(*a, invite.invite_id, alice), ReasonError("already_claimed"));
  auto c = Connect(carol);
  EXPECT_EQ(Claim(*c, invite.invite_id, carol), ReasonError("already_claimed"));

  // Only the owner cancels, claimed or not.
  EXPECT_EQ(Cancel(*a, invite.invite_id), ReasonError("not_owner"));
  EXPECT_EQ(Cancel(*b, invite.invite_id), R"({"type":"invite_cancelled"})");
  // Cancelling removes the invite along with its claimed state: the claim below now gets not_found
  // where it got already_claimed before.
  EXPECT_EQ(Cancel(*b, invite.invite_id), ReasonError("not_found"));
  EXPECT_EQ(Claim(*c, invite.invite_id, carol), ReasonError("not_found"));

  // An unclaimed invite cancelled by its owner cannot be claimed either.
  const auto second = MakeInvite(bob, NowSeconds() + 3600);
  ASSERT_EQ(Publish(*b, second), kPublished);
  EXPECT_EQ(Cancel(*b, second.invite_id), R"({"type":"invite_cancelled"})");
  EXPECT_EQ(Claim(*a, second.invite_id, alice), ReasonError("not_found"));
}

TEST_F(Invites, RefusedRequests) {
  const int64_t now = NowSeconds();
  // Each call has to yield a new id, or the cases that publish one would be answered
  // invite_exists.
  auto valid = [&] { return MakeInvite(bob, now + 3600); };
  const auto taken = valid();
  ASSERT_EQ(Publish(*b, taken), kPublished);

  struct Case {
    const char* name;
    // Runs only inside the loop below, so a failing EXPECT within it is reported with the case
    // name from SCOPED_TRACE.
    std::function<std::string()> request;  // made on bob's session
    std::string reply;
  };
  const std::vector<Case> cases = {
      // Expiry is not checked at publish time, only at claim time (at the
      // expiry second itself, too).
      {"expires this second",
       [&] {
         // `now` was read at the start of the test, so the clock is at or past the expiry by the
         // time of the claim, even if the second has ticked over.
         const auto d = MakeInvite(bob, now);
         EXPECT_EQ(Publish(*b, d), kPublished);
         return Claim(*b, d.invite_id, bob);
       },
       ReasonError("expired")},
      {"expired", [&] {
         const auto d = MakeInvite(bob, now - 60);
         EXPECT_EQ(Publish(*b, d), kPublished);
         return Claim(*b, d.invite_id, bob);
       },
       ReasonError("expired")},
      {"owner claims its own", [&] {
         const auto d = valid();
         EXPECT_EQ(Publish(*b, d), kPublished);
         auto reply = Claim(*b, d.invite_id, bob);
         // The payload holds a receipt with a varying time and signature, so the reply is cut
         // before it. What remains has no closing brace, as in the expected text.
         return reply.substr(0, reply.find(",\"payload\""));
       },
       R"({"type":"invite_claimed")"},
      {"owner is someone else", [&] { return Publish(*b, MakeInvite(alice, now + 3600)); },
       ReasonError("foreign_owner")},
      {"signed by someone else",
       [&] {
         auto d = MakeInvite(alice, now + 3600);
         // The owner now matches the session, which rules out foreign_owner and leaves alice's
         // signature as the reason for refusal.
         d.owner = bob.key;
         return Publish(*b, d);
       },
       ReasonError("invalid_signature")},
      {"expiry changed after signing",
       [&] {
         auto d = valid();
         d.expiry += 1;
         return Publish(*b, d);
       },
       ReasonError("invalid_signature")},
      {"id not 16 bytes",
       [&] {
         auto d = valid();
         d.invite_id = RandomId(15);
         return Publish(*b, d);
       },
       ReasonError("invalid_signature")},
      // The signature is checked before the id is looked up.
      {"existing id, bad signature",
       [&] {
         auto d = taken;
         // Flips one bit of the signature in a copy; `taken` itself stays as published for the
         // cases after this one.
         d.sig->at(0) ^= 1;
         return Publish(*b, d);
       },
       ReasonError("invalid_signature")},
      {"claim in another's name", [&] { return Claim(*b, taken.invite_id, alice); }, ReasonError("claimer_mismatch")},
      {"claim unknown id", [&] { return Claim(*b, RandomId(16), bob); }, ReasonError("not_found")},
      {"publish garbage",
       [&] {
         // Written by hand because Request encodes typed payloads and could not produce an array
         // here.
         b->Send(R"({"type":"publish_invite","payload":[1]})");
         return b->Read().value_or("<no reply>");
       },
       ReasonError("invalid_payload")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request(), c.reply);
  }
  // None of the refusals touched the stored invite.
  EXPECT_EQ(Cancel(*b, taken.invite_id), R"({"type":"invite_cancelled"})");
}

TEST_F(Invites, RevocationsPublishedAndWithdrawn) {
  const auto revocation = MakeRevocation(bob, alice.key);
  EXPECT_EQ(Request(*b, "publish_revocation", revocation), R"({"type":"revocation_ack"})");
  // Publishing again overwrites; revoked_at plays no part in the signature.
  auto later = revocation;
  later.revoked_at += 1000;
  EXPECT_EQ(Request(*b, "publish_revocation", later), R"({"type":"revocation_ack"})");

  // All three variants name bob as revoker and go out on his session, so revoker_mismatch cannot
  // be what refuses them.
  auto over_other_sender = revocation;
  over_other_sender.sender = carol.key;
  auto unsigned_sender = revocation;
  unsigned_sender.sender = "not-a-key";
  auto signed_by_other = MakeRevocation(carol, alice.key);
  signed_by_other.revoker = bob.key;
  for (const auto& [name, req] : {std::pair{"signed over another sender", over_other_sender},
                                  std::pair{"sender not a key", unsigned_sender},
                                  std::pair{"signed by another key", signed_by_other}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Request(*b, "publish_revocation", req), ReasonError("invalid_signature"));
  }
  // Bob's session had this same signed record accepted, so only the sending session makes the
  // difference here.
  EXPECT_EQ(Request(*a, "publish_revocation", revocation), ReasonError("revoker_mismatch"));

  // Both fields are keys given by position, revoker first and sender second; swapping them would
  // still compile.
  const protocol::UnpublishRevocationRequest lift{bob.key, alice.key};
  EXPECT_EQ(Request(*a, "unpublish_revocation", lift), ReasonError("revoker_mismatch"));
  EXPECT_EQ(Request(*b, "unpublish_revocation", lift), R"({"type":"unrevocation_ack"})");
  // Withdrawing what is not (or no longer) revoked is no error.
  EXPECT_EQ(Request(*b, "unpublish_revocation", lift), R"({"type":"unrevocation_ack"})");
  // Carol was never revoked by bob: the one request naming her as sender was refused above for its
  // signature.
  EXPECT_EQ(Request(*b, "unpublish_revocation", protocol::UnpublishRevocationRequest{bob.key, carol.key}),
            R"({"type":"unrevocation_ack"})");
}

}  // namespace
}  // namespace kestrune::testing
