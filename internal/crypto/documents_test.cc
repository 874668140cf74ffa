/*
 * Shows what each kind of document signature covers: items survive rewriting that keeps their
 * canonical form, snapshots do not survive even one added space. Both tests also pass malformed
 * keys and signatures, which must read as false.
 */
#include "internal/crypto/documents.h"

#include <gtest/gtest.h>

#include "internal/crypto/test_keys.h"
#include "lib/json/value.h"

namespace kestrune::crypto {
namespace {

class DocumentsTest : public ::testing::Test {
 protected:
  // Signs the canonical form of `signed_doc`, returns the signature text.
  std::string SignItem(std::string_view signed_doc) {
    // Calling value() requires signed_doc to have a canonical form, so documents without one
    // cannot be signed here.
    return Base64UrlEncode(key_.Sign(json::ItemCanonicalForm(signed_doc).value()));
  }
  testing::TestKey key_{3}, other_{4};
};

TEST_F(DocumentsTest, ItemSignatureCoversCanonicalForm) {
  const std::string sig = SignItem(R"({"channel_id":"c","text":"hi <3","ts":1,"extra":{"x":1}})");
  // 64 bytes take 86 unpadded characters: 84 for the first 63 bytes and 2 for the last.
  ASSERT_EQ(sig.size(), 86u);
  // The same content with its members reordered, 1 written as 1.0, "<" escaped and sig_b64 added;
  // none of this changes the canonical form.
  const std::string stored =
      R"({ "ts" : 1.0, "sig_b64": ")" + sig + R"(", "extra":{"x":1}, "text":"hi \u003c3", "channel_id":"c" })";
  EXPECT_TRUE(VerifyPostSig(stored, key_.pub_b64, sig));
  EXPECT_TRUE(VerifyCommentSig(stored, key_.pub_b64, sig));
  EXPECT_FALSE(VerifyPostSig(stored, other_.pub_b64, sig));

  // An extra member the signer did not cover, or a number beyond binary64.
  EXPECT_FALSE(VerifyPostSig(R"({"channel_id":"c","text":"hi <3","ts":1,"extra":{"x":1},"new":0})",
                             key_.pub_b64, sig));
  // This document has no canonical form to sign, so the signature is taken from another document
  // just to be well formed.
  const std::string huge = R"({"a":1e400})";
  EXPECT_FALSE(VerifyPostSig(huge, key_.pub_b64, SignItem(R"({"a":1})")));

  // Malformed signature or key texts.
  Bytes raw_sig = Base64UrlDecode(sig).value();
  // Both decode without error and are refused only for their length.
  Bytes sig63(raw_sig.begin(), raw_sig.end() - 1), sig65 = raw_sig;
  sig65.push_back(0);
  const std::string bad_sigs[] = {Base64UrlEncode(sig63), Base64UrlEncode(sig65), Base64UrlEncode(raw_sig) + "==", ""};
  for (const auto& s : bad_sigs) EXPECT_FALSE(VerifyPostSig(stored, key_.pub_b64, s)) << s;
  // 42 characters cannot hold 32 bytes.
  EXPECT_FALSE(VerifyPostSig(stored, key_.pub_b64.substr(0, 42), sig));
  EXPECT_FALSE(VerifyPostSig("{", key_.pub_b64, sig));
}

TEST_F(DocumentsTest, SnapshotSignatureCoversExactText) {
  const std::string doc = R"({"channel_id":"c","version":2})";
  const std::string sig = Base64UrlEncode(key_.Sign(doc));
  EXPECT_TRUE(VerifySnapshotSig(doc, key_.pub_b64, sig));
  EXPECT_FALSE(VerifySnapshotSig(R"({"channel_id":"c", "version":2})", key_.pub_b64, sig));
  EXPECT_FALSE(VerifySnapshotSig(doc, other_.pub_b64, sig));
  EXPECT_FALSE(VerifySnapshotSig(doc, key_.pub_b64 + "=", sig));
  EXPECT_FALSE(VerifySnapshotSig(doc, key_.pub_b64, sig + "="));
  // 84 characters decode to 63 bytes, one short of a signature.
  EXPECT_FALSE(VerifySnapshotSig(doc, key_.pub_b64, sig.substr(0, 84)));
}

}  // namespace
}  // namespace kestrune::crypto
