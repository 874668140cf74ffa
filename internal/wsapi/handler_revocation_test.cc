/*
 * Runs the revocation handler against a real store in a temporary directory and compares whole
 * reply frames as text. Helpers build payloads for one key and submit them as the session of
 * another, so a mismatch or a bad signature can be produced on purpose. The store is then queried
 * directly to see whether a request took effect.
 */
#include "internal/wsapi/handler_revocation.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/crypto/canonical.h"
#include "internal/crypto/test_keys.h"
#include "internal/protocol/records.h"
#include "internal/revocations/store.h"

namespace kestrune::wsapi {
namespace {

namespace fs = std::filesystem;
using crypto::testing::TestKey;

// Builds the expected error frame, in which message and reason carry the same text.
std::string Reason(const std::string& r) {
  return R"({"type":"error","payload":{"message":")" + r + R"(","reason":")" + r + R"("}})";
}

class RevocationHandlerTest : public ::testing::Test {
 protected:
  // mkdtemp writes the generated name into its argument, so the template must be a writable array
  // and not a string literal.
  void SetUp() override {
    char tmpl[] = "/tmp/revocation-handler-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto s = revocations::Store::Open(dir_ + "/revocations.db");
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    handler_ = std::make_unique<RevocationHandler>(store_.get());
  }
  // The store is released before its directory is deleted, so the database is no longer in use
  // when its files go.
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  // `signed_over` is the key the signature covers. It is separate from `sender` so that a test can
  // sign for one key and name another.
  std::string Publish(const TestKey& revoker, const TestKey& sender, const TestKey& signed_over, int64_t at = 0) {
    return json::Encode(protocol::PublishRevocationRequest{revoker.pub_b64, sender.pub_b64, at,
                                                           revoker.Sign(crypto::RevokeInput(signed_over.pub_b64))});
  }
  std::string Unpublish(const TestKey& revoker, const TestKey& sender) {
    return json::Encode(protocol::UnpublishRevocationRequest{revoker.pub_b64, sender.pub_b64});
  }
  // The session key is chosen apart from the revoker in the payload. Any type other than
  // publish_revocation goes to Unpublish.
  std::string As(const TestKey& session, std::string_view type, std::string_view payload) {
    if (type == "publish_revocation") return handler_->Publish(payload, session.pub_b64);
    return handler_->Unpublish(payload, session.pub_b64);
  }
  // A store error also gives false, so a false result alone doesn't prove that the lookup worked.
  bool Revoked(const TestKey& revoker, const TestKey& sender) {
    auto r = store_->IsRevoked(revoker.pub_b64, sender.pub_b64);
    return r && *r;
  }

  // Members are destroyed in reverse order, so the handler goes before the store it points to.
  TestKey alice_{1}, bob_{2}, carol_{3};
  std::string dir_;
  std::unique_ptr<revocations::Store> store_;
  std::unique_ptr<RevocationHandler> handler_;
};

TEST_F(RevocationHandlerTest, PublishAndUnpublishReplies) {
  for (std::string_view type : {"publish_revocation", "unpublish_revocation"}) {
    // Covers both ways decoding can fail: no JSON at all, and a field of the wrong type.
    EXPECT_EQ(As(alice_, type, ""), Reason("invalid_payload")) << type;
    EXPECT_EQ(As(alice_, type, R"({"revoker":7})"), Reason("invalid_payload")) << type;
  }
  // The payload is correctly signed by alice, so the session key is the only reason for the
  // refusal.
  EXPECT_EQ(As(bob_, "publish_revocation", Publish(alice_, bob_, bob_)), Reason("revoker_mismatch"));
  EXPECT_EQ(As(bob_, "unpublish_revocation", Unpublish(alice_, bob_)), Reason("revoker_mismatch"));
  // Names bob as sender but signs over carol's key.
  EXPECT_EQ(As(alice_, "publish_revocation", Publish(alice_, bob_, carol_)), Reason("invalid_signature"));
  // Has no signature field at all, which must end like a wrong signature.
  EXPECT_EQ(As(alice_, "publish_revocation", R"({"revoker":")" + alice_.pub_b64 + R"(","sender":"x"})"),
            Reason("invalid_signature"));
  // None of the refused requests may have left a revocation behind.
  EXPECT_FALSE(Revoked(alice_, bob_));

  // revoked_at is carried but plays no part.
  EXPECT_EQ(As(alice_, "publish_revocation", Publish(alice_, bob_, bob_, -99)), R"({"type":"revocation_ack"})");
  EXPECT_TRUE(Revoked(alice_, bob_));
  EXPECT_EQ(As(alice_, "unpublish_revocation", Unpublish(alice_, bob_)), R"({"type":"unrevocation_ack"})");
  EXPECT_FALSE(Revoked(alice_, bob_));
  // Carol was never revoked, yet the reply is the same ack: withdrawing a revocation that doesn't
  // exist counts as success.
  EXPECT_EQ(As(alice_, "unpublish_revocation", Unpublish(alice_, carol_)), R"({"type":"unrevocation_ack"})");
}

TEST_F(RevocationHandlerTest, StoreFailuresAreInternalErrors) {
  // Closing the store makes its calls fail. Both requests are otherwise valid, so the errors can
  // only come from the store.
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(As(alice_, "publish_revocation", Publish(alice_, bob_, bob_)), Reason("internal_error"));
  EXPECT_EQ(As(alice_, "unpublish_revocation", Unpublish(alice_, bob_)), Reason("internal_error"));
}

}  // namespace
}  // namespace kestrune::wsapi
