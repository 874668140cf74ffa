/*
 * Runs the validator over tables of cases, each under a scoped trace so that a failure names its
 * row. User records here carry filler signatures, so a check supplied and counted by the test
 * decides their fate, which shows whether the check was reached as well as the result. Channel
 * handle records go through their own Verify instead and need solved proofs, which come from the
 * shared minting helper. Choosing a winner needs neither, since Select reads no signature.
 */
#include "internal/handles/validator.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/handles/test_records.h"
#include "lib/json/codec.h"

namespace kestrune::handles {
namespace {

using protocol::UserRecord;

// The x25519 argument lets two records share name, key and ts yet differ in their encoded bytes,
// which the tie cases of Select need.
std::string Record(std::string username, std::string pubkey, int64_t ts, std::string x25519 = "X") {
  UserRecord r;
  r.username = std::move(username);
  r.pubkey = std::move(pubkey);
  r.x25519_pub = std::move(x25519);
  r.ts = ts;
  r.pow_difficulty = 22;
  r.pow_nonce = "AAAA";
  r.sig = Bytes(64, 1);
  return json::Encode(r);
}

// The text must be one that fails to decode, because the error is read without a test. Taking the
// cause from the codec itself leaves these cases pinning just the prefix that the validator adds.
std::string DecodeError(std::string_view text) { return json::Decode<UserRecord>(text).error().Text(); }

TEST(RecordValidator, Validate) {
  const std::string alice = Record("alice", "PKA", 5);
  const std::string bob = Record("bob", "PKB", 5);
  // Well-formed JSON, but ts is a string where the record has a number, so decoding fails on the
  // type.
  const std::string bad_ts = R"({"username":"alice","pubkey":"PKA","ts":"5"})";

  // kPass stands for a record whose signature and proof of work verify.
  enum Check { kNone, kPass, kFail };
  // Rows with kNone hand the validator an empty check. With kFail the wanted text is the check's
  // own error, which must come back without a prefix.
  struct Case {
    const char* name;
    std::string key, value;
    Check check;
    std::string want;  // empty: accepted
  } cases[] = {
      {"by name, no check", "/kestrune/user/alice", alice, kNone, ""},
      {"by name", "/kestrune/user/alice", alice, kPass, ""},
      {"by key", "/kestrune/user-by-pubkey/PKA", alice, kPass, ""},
      {"check error by name", "/kestrune/user/alice", alice, kFail, "signature verification failed"},
      {"check error by key", "/kestrune/user-by-pubkey/PKA", alice, kFail, "signature verification failed"},
      {"another user's record", "/kestrune/user/alice", bob, kPass, "user record key mismatch"},
      {"name in another case", "/kestrune/user/Alice", alice, kPass, "user record key mismatch"},
      {"name with a suffix", "/kestrune/user/alice/x", alice, kPass, "user record key mismatch"},
      {"another key's record", "/kestrune/user-by-pubkey/PKB", alice, kPass, "user-by-pub key mismatch"},
      {"name under the key prefix", "/kestrune/user-by-pubkey/alice", alice, kPass, "user-by-pub key mismatch"},
      {"undecodable by name", "/kestrune/user/alice", bad_ts, kPass, "decode user record: " + DecodeError(bad_ts)},
      {"empty by name", "/kestrune/user/alice", "", kPass, "decode user record: " + DecodeError("")},
      {"undecodable by key", "/kestrune/user-by-pubkey/PKA", bad_ts, kPass,
       "decode user-by-pub record: " + DecodeError(bad_ts)},
      {"other kind", "/kestrune/profile/x", alice, kPass, "unknown_namespace"},
      {"prefix without slash", "/kestrune/user", alice, kPass, "unknown_namespace"},
      {"other namespace", "/other/user/alice", alice, kPass, "unknown_namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    UserRecordCheck check;
    if (c.check != kNone) {
      // The counter is captured by reference and the outcome by value. Both the counter and the
      // validator live for one row, so counts do not carry over.
      check = [&, fail = c.check == kFail](const UserRecord& r) -> Status {
        ++calls;
        EXPECT_EQ(r.username, "alice");
        if (fail) return Error::Msg("signature verification failed");
        return Ok();
      };
    }
    const RecordValidator v(check);
    auto st = v.Validate(c.key, AsBytes(c.value));
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
    // The check runs only on a record that sits under its own key.
    const bool matched = c.want.empty() || c.check == kFail;
    // A refusal by the check still counts as a match: "check error by name" expects one call,
    // while "another user's record" expects none. Without a check there is nothing to count, so
    // the first row expects 0 although it is accepted.
    EXPECT_EQ(calls, matched && c.check != kNone ? 1 : 0);
  }
}

TEST(RecordValidator, Select) {
  auto r = [](int64_t ts, std::string x25519 = "X") { return Record("alice", "PKA", ts, std::move(x25519)); };
  // Select reads only `ts`; nothing else needs to be valid.
  auto h = [](int64_t ts, std::string channel) {
    // No signature or proof is filled in, so these records decode but are not meant to pass
    // Verify.
    ChannelHandleRecord rec;
    rec.handle = "h";
    rec.channel_id = std::move(channel);
    rec.ts = ts;
    return json::Encode(rec);
  };
  // The wanted index refers to the order in which the values are listed and is ignored when an
  // error is expected. In the unsigned tie, the byte 0xc3 is 195 and loses to "z" at 122; compared
  // as signed chars it would be -61 and win.
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> values;
    size_t want;
    std::string error;  // non-empty: Select fails with it
  } cases[] = {
      {"earliest ts", "/kestrune/user/alice", {r(5), r(3), r(4)}, 1, ""},
      {"negative ts", "/kestrune/user/alice", {r(0), r(-1)}, 1, ""},
      {"by key", "/kestrune/user-by-pubkey/PKA", {r(2), r(1)}, 1, ""},
      {"later ts with smaller bytes", "/kestrune/user/alice", {r(3, "b"), r(4, "a")}, 0, ""},
      {"tie: smaller bytes", "/kestrune/user/alice", {r(7, "b"), r(7, "a")}, 1, ""},
      {"tie: bytes compare unsigned", "/kestrune/user/alice", {r(7, "\xc3\xa9"), r(7, "z")}, 1, ""},
      {"tie: proper prefix", "/kestrune/user/alice", {r(7) + " ", r(7)}, 1, ""},
      {"identical: first", "/kestrune/user/alice", {r(7), r(7)}, 0, ""},
      {"undecodable left out", "/kestrune/user/alice", {"", r(9), R"({"ts":1)", r(8)}, 3, ""},
      {"none decode", "/kestrune/user/alice", {"", "junk"}, 0, "no valid values to select from"},
      {"handles: earliest ts", "/kestrune/channel-handle/h", {h(5, "a"), h(3, "b"), h(4, "c")}, 1, ""},
      {"handles: tie to smaller bytes", "/kestrune/channel-handle/h", {h(7, "b"), h(7, "a")}, 1, ""},
      {"handles: undecodable left out", "/kestrune/channel-handle/h", {R"({"ts":"1"})", h(9, "a")}, 1, ""},
      {"handles: none decode", "/kestrune/channel-handle/h", {"[]"}, 0, "no valid values to select from"},
      {"other kind", "/kestrune/profile/x", {r(1)}, 0, "no valid values to select from"},
      {"empty", "/kestrune/user/alice", {}, 0, "no values to select from"},
  };
  const RecordValidator v;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> values;
    // Copying into Bytes turns each char into an unsigned byte, which the unsigned tie case
    // depends on.
    for (const auto& s : c.values) values.emplace_back(s.begin(), s.end());
    auto got = v.Select(c.key, values);
    if (c.error.empty()) {
      // ASSERT leaves the test here on a failure, so the result is not dereferenced when it holds
      // an error.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(RecordValidator, ValidateChannelHandle) {
  // The same four arguments are used for the text and the record below, so both come from one
  // cache entry and the proof is solved once.
  const std::string news = testing::MintedJson("news", "ch1", 0, 5);
  ChannelHandleRecord tampered = testing::Minted("news", "ch1", 0, 5);
  // Changing ts after minting leaves the old proof and signature in place. The key still matches,
  // so the refusal has to come from the record's own Verify, which reports the proof.
  tampered.ts = 4;
  const std::string bad_ts = R"({"handle":"news","ts":"5"})";
  struct Case {
    const char* name;
    std::string key, value, want;  // want empty: accepted
  } cases[] = {
      {"valid", "/kestrune/channel-handle/news", news, ""},
      {"another handle's record", "/kestrune/channel-handle/sports", news, "channel-handle key mismatch"},
      {"handle in another case", "/kestrune/channel-handle/News", news, "channel-handle key mismatch"},
      {"handle with a suffix", "/kestrune/channel-handle/news/x", news, "channel-handle key mismatch"},
      {"fails its own checks", "/kestrune/channel-handle/news", json::Encode(tampered), "bad_pow"},
      {"undecodable", "/kestrune/channel-handle/news", bad_ts,
       "decode channel-handle record: " + json::Decode<ChannelHandleRecord>(bad_ts).error().Text()},
      {"prefix without slash", "/kestrune/channel-handle", news, "unknown_namespace"},
  };
  // One counter serves the whole table, unlike in the user test, because no row here may reach the
  // user record check.
  int calls = 0;
  const RecordValidator v([&](const UserRecord&) -> Status {
    ++calls;
    return Ok();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = v.Validate(c.key, AsBytes(c.value));
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
  }
  // Zero even for the accepted row: the channel handle branch returns before the user check is
  // looked at.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kestrune::handles
