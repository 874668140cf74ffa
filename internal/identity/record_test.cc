/*
 * Pins the exact texts that are signed and worked over, then checks which error each kind of
 * damaged record gets. The verification cases share one costly base record, built once for the
 * suite; each case changes its own copy and may sign it again before verifying. The last test runs
 * records built by the client support code through the same verification, directly and as the
 * callback of the DHT record validator.
 */
#include "internal/identity/record.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal/crypto/test_keys.h"
#include "internal/handles/test_pow.h"
#include "internal/handles/validator.h"
#include "lib/json/codec.h"
#include "tests/support/client_records.h"

namespace kestrune::identity {
namespace {

using crypto::testing::TestKey;
using protocol::UserRecord;

TEST(RecordPayloads, Texts) {
  UserRecord r;
  r.username = "alice";
  r.pubkey = "PK";
  r.x25519_pub = "XK";
  r.home_nodes = std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001"};  // not covered
  r.ts = -5;
  r.pow_difficulty = 255;  // a number, never a character
  r.pow_nonce = "AAAA";
  r.sig = Bytes(64, 1);
  EXPECT_EQ(SigningPayload(r), "alice|PK|XK|-5|255|AAAA");
  EXPECT_EQ(PowPayload(r), "alice|PK|-5");

  r.ts = 1700000000123;
  r.pow_difficulty = 22;
  // An empty nonce still keeps its separator, so the signed text ends in a bar and the number of
  // fields stays the same.
  r.pow_nonce = "";
  EXPECT_EQ(SigningPayload(r), "alice|PK|XK|1700000000123|22|");
  EXPECT_EQ(PowPayload(r), "alice|PK|1700000000123");
}

class VerifyRecordTest : public ::testing::Test {
 protected:
  // One record whose proof has exactly kMinPowDifficulty leading zero bits:
  // enough for 22, one short of 23. Found once for the suite; the key and
  // payload are fixed, so the search always takes the same few seconds.
  static void SetUpTestSuite() {
    base_.username = "bob";
    base_.pubkey = key_.pub_b64;
    base_.x25519_pub = "xk";
    base_.ts = 1;
    base_.pow_difficulty = kMinPowDifficulty;
    // The order matters here: the search needs username, pubkey and ts already set, because they
    // form the work payload, and the signature comes last because it covers the nonce and the
    // difficulty.
    base_.pow_nonce = Base64UrlEncode(handles::testing::NonceWithExactly(PowPayload(base_), kMinPowDifficulty));
    base_.sig = key_.Sign(SigningPayload(base_));
  }

  static inline const TestKey key_{7};
  static inline UserRecord base_;
};

// Whether a case signs again decides which check it reaches. Raising the difficulty to 23 without
// signing stops at the signature; signed again, the same change passes the signature and the floor
// of 22, then fails the work check because the proof has exactly 22 zero bits.
TEST_F(VerifyRecordTest, Table) {
  const TestKey other(8);
  struct Case {
    const char* name;
    std::function<void(UserRecord&)> change;
    const TestKey* resign;  // null: the signature stays as it was
    std::string want;       // empty: the record verifies
  } cases[] = {
      {"as signed", [](UserRecord&) {}, nullptr, ""},
      {"home nodes changed", [](UserRecord& r) { r.home_nodes = std::vector<std::string>{"/ip4/10.0.0.1/tcp/1"}; },
       nullptr, ""},
      {"pow nonce changed", [](UserRecord& r) { r.pow_nonce += "A"; }, nullptr, "signature verification failed"},
      {"x25519 key changed", [](UserRecord& r) { r.x25519_pub = "xl"; }, nullptr, "signature verification failed"},
      {"ts changed", [](UserRecord& r) { r.ts = 2; }, nullptr, "signature verification failed"},
      {"difficulty changed", [](UserRecord& r) { r.pow_difficulty = 23; }, nullptr, "signature verification failed"},
      {"no signature", [](UserRecord& r) { r.sig.reset(); }, nullptr, "signature verification failed"},
      {"short signature", [](UserRecord& r) { r.sig->pop_back(); }, nullptr, "signature verification failed"},
      {"signed by another key", [](UserRecord&) {}, &other, "signature verification failed"},
      {"pubkey not key text", [](UserRecord& r) { r.pubkey = "bob!"; }, &key_,
       "invalid pubkey: decode pubkey: illegal base64 data at input byte 3"},
      {"pubkey too short", [](UserRecord& r) { r.pubkey = Base64UrlEncode(Bytes(31, 1)); }, &key_,
       "invalid pubkey: invalid pubkey size: 31"},
      // The proof would hold for 21 bits; the floor is checked first.
      {"difficulty 21", [](UserRecord& r) { r.pow_difficulty = 21; }, &key_, "pow difficulty 21 < min 22"},
      {"difficulty 0", [](UserRecord& r) { r.pow_difficulty = 0; }, &key_, "pow difficulty 0 < min 22"},
      {"difficulty 23", [](UserRecord& r) { r.pow_difficulty = 23; }, &key_, "pow check failed"},
      {"nonce with padding", [](UserRecord& r) { r.pow_nonce = "AAA="; }, &key_,
       "bad pow nonce: illegal base64 data at input byte 3"},
      {"nonce in standard alphabet", [](UserRecord& r) { r.pow_nonce = "AA+A"; }, &key_,
       "bad pow nonce: illegal base64 data at input byte 2"},
      {"empty nonce", [](UserRecord& r) { r.pow_nonce = ""; }, &key_, "pow check failed"},
      // The work binds name, key and time.
      {"another name", [](UserRecord& r) { r.username = "bobby"; }, &key_, "pow check failed"},
      {"another time", [](UserRecord& r) { r.ts = 2; }, &key_, "pow check failed"},
      {"another key", [&](UserRecord& r) { r.pubkey = other.pub_b64; }, &other, "pow check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, since base_ is shared by the whole suite and a change made to it would leak into the
    // cases that follow.
    UserRecord r = base_;
    c.change(r);
    // Signing must follow the change, so that the signature covers the new values. For the two
    // broken pubkeys it has no effect, as decoding the key fails before the signature is looked
    // at.
    if (c.resign) r.sig = c.resign->Sign(SigningPayload(r));
    auto st = VerifyRecord(r);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
  }
}

// The test clients' records, written without this module's code, pass its
// verification, and the DHT validator applies it behind the key check.
TEST(MakeUserRecord, VerifiesAndValidatesUnderItsKeys) {
  const auto alice = testing::Identity::Generate();
  UserRecord r = testing::MakeUserRecord("alice", alice, testing::NowSeconds());
  ASSERT_TRUE(VerifyRecord(r)) << VerifyRecord(r).error().Text();
  EXPECT_EQ(r.pow_difficulty, kMinPowDifficulty);

  // The validator gets VerifyRecord as its callback, so the texts expected below come from two
  // places: the match between key and record, and the record's own verification.
  const handles::RecordValidator v(VerifyRecord);
  auto validate = [&](const std::string& key, const UserRecord& rec) {
    auto st = v.Validate(key, AsBytes(json::Encode(rec)));
    return st ? std::string() : st.error().Text();
  };
  EXPECT_EQ(validate("/kestrune/user/alice", r), "");
  EXPECT_EQ(validate("/kestrune/user-by-pubkey/" + alice.key, r), "");
  // The record itself is still valid here; only the name in the key differs from the one in the
  // record.
  EXPECT_EQ(validate("/kestrune/user/bob", r), "user record key mismatch");
  // The new value replaces a signed field without signing again. The username still matches the
  // key, so the failure comes from verification and not from the key check.
  r.x25519_pub = testing::RandomId(32);
  EXPECT_EQ(validate("/kestrune/user/alice", r), "signature verification failed");
}

}  // namespace
}  // namespace kestrune::identity
