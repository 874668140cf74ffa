/*
 * Pins down the proof-of-work check, the text forms of a channel handle record and the order in
 * which Verify refuses. The work check runs on nonces searched for an exact number of zero bits,
 * and the text forms are compared with literal strings. The refusal cases each spoil a copy of one
 * valid record; as Verify stops at its first failing check, a case with two defects shows which
 * check comes first.
 */
#include "internal/handles/record.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal/handles/test_pow.h"
#include "internal/handles/test_records.h"
#include "lib/json/codec.h"

namespace kestrune::handles {
namespace {

using testing::NonceWithExactly;

TEST(CheckPOW, HoldsUpToTheDigestsZeroBitsAndNotOneMore) {
  const std::string payload = "alice|AAAA|5";
  // Around byte boundaries, where whole zero bytes and single bits meet.
  for (int bits : {0, 1, 7, 8, 9, 15, 16}) {
    SCOPED_TRACE(bits);
    // The digest has this many leading zero bits and no more. For 8, the first byte is zero and
    // the second has its top bit set, so difficulty 8 passes and 9 fails.
    const Bytes nonce = NonceWithExactly(payload, bits);
    EXPECT_TRUE(CheckPOW(AsBytes(payload), nonce, bits));
    EXPECT_FALSE(CheckPOW(AsBytes(payload), nonce, bits + 1));
  }
  // The nonce follows the payload; hashed the other way round the work is lost.
  const Bytes nonce = NonceWithExactly(payload, 16);
  // Swapped arguments hash the nonce first. That digest would reach 16 zero bits only by a chance
  // of 1 in 65536.
  EXPECT_FALSE(CheckPOW(nonce, AsBytes(payload), 16));
}

TEST(ChannelHandleRecord, WireFormCanonicalFormAndWorkPayload) {
  ChannelHandleRecord r;
  r.handle = "news";
  r.channel_id = "c<1>";
  r.creator_pub_key = "PK";
  r.hn_multiaddrs = {"/ip4/1.2.3.4/tcp/1/p2p/A", "/dns4/x/tcp/2/p2p/B"};
  r.ts = 9007199254740993;  // 2^53 + 1: lost by a binary64 encoder
  r.pow_difficulty = 22;
  r.pow_nonce = "bm9uY2U";
  r.sig_b64 = "c2ln";
  const std::string wire =
      R"({"handle":"news","channel_id":"c\u003c1\u003e","creator_pub_key":"PK",)"
      R"("hn_multiaddrs":["/ip4/1.2.3.4/tcp/1/p2p/A","/dns4/x/tcp/2/p2p/B"],"ts":9007199254740993,)"
      R"("pow_difficulty":22,"pow_nonce":"bm9uY2U","sig_b64":"c2ln"})";
  EXPECT_EQ(json::Encode(r), wire);
  EXPECT_EQ(json::Decode<ChannelHandleRecord>(wire).value(), r);
  // Sorted member names, integers as written, no addresses, no signature.
  EXPECT_EQ(r.Canonical(),
            R"({"channel_id":"c\u003c1\u003e","creator_pub_key":"PK","handle":"news","pow_difficulty":22,)"
            R"("pow_nonce":"bm9uY2U","ts":9007199254740993})");
  EXPECT_EQ(r.PowPayload(), "news|c<1>|PK|9007199254740993");
  r.ts = -5;
  EXPECT_EQ(r.PowPayload(), "news|c<1>|PK|-5");
  // The closing brace in the pattern also proves that ts is the last member of the signed text.
  EXPECT_NE(r.Canonical().find(R"("ts":-5})"), std::string::npos);
  // A difficulty beyond 8 bits is not a record.
  std::string big = wire;
  // The first "22" in the text is the difficulty, as no earlier member contains those digits. 256
  // is the smallest value a uint8_t cannot hold; decoding must fail rather than wrap to 0.
  big.replace(big.find("22"), 2, "256");
  EXPECT_FALSE(json::Decode<ChannelHandleRecord>(big));
}

TEST(ChannelHandleRecord, VerifyRefusesInOrder) {
  const ChannelHandleRecord good = testing::Minted("news_1", "chan", 0, 1000);
  // Well-formed base64url of a real signature, so its case fails in the verification itself and
  // not in the decoding.
  const std::string other_sig = Base64UrlEncode(AsBytes(testing::Creator(0).Sign("something else")));
  struct Case {
    const char* name;
    // Nothing is minted again after an edit. Changing the handle, channel, creator or ts therefore
    // spoils both the work and the signature, and the result is kErrBadPOW because the work is
    // checked first.
    std::function<void(ChannelHandleRecord&)> edit;
    const ErrorId* want;  // null: accepted
  } cases[] = {
      {"as minted", [](auto&) {}, nullptr},
      {"addresses are not covered", [](auto& r) { r.hn_multiaddrs = {"/ip4/6.6.6.6/tcp/1/p2p/X"}; }, nullptr},
      {"upper case", [](auto& r) { r.handle = "News_1"; }, &kErrBadFormat},
      {"33 characters", [](auto& r) { r.handle = std::string(33, 'a'); }, &kErrBadFormat},
      {"2 characters", [](auto& r) { r.handle = "ab"; }, &kErrBadFormat},
      {"hyphen", [](auto& r) { r.handle = "news-1"; }, &kErrBadFormat},
      {"empty channel", [](auto& r) { r.channel_id.clear(); }, &kErrBadFormat},
      {"empty creator", [](auto& r) { r.creator_pub_key.clear(); }, &kErrBadFormat},
      {"format before addresses",
       [](auto& r) {
         // The handle is both too short and upper case, and the addresses are gone too; the
         // pattern check has to win.
         r.handle = "N";
         r.hn_multiaddrs.clear();
       },
       &kErrBadFormat},
      {"no addresses", [](auto& r) { r.hn_multiaddrs.clear(); }, &kErrEmptyAddrs},
      {"addresses before work",
       [](auto& r) {
         // The new ts voids the work, yet the missing addresses are reported because they are
         // checked before any hashing.
         r.hn_multiaddrs.clear();
         r.ts++;
       },
       &kErrEmptyAddrs},
      {"32 characters pass the pattern", [](auto& r) { r.handle = std::string(32, 'z'); }, &kErrBadPOW},
      {"difficulty 21", [](auto& r) { r.pow_difficulty = 21; }, &kErrBadPOW},
      {"more work claimed than done", [](auto& r) { r.pow_difficulty = 200; }, &kErrBadPOW},
      {"nonce not base64url", [](auto& r) { r.pow_nonce = "a+b/"; }, &kErrBadPOW},
      {"nonce padded", [](auto& r) { r.pow_nonce += "="; }, &kErrBadPOW},
      {"another ts", [](auto& r) { r.ts++; }, &kErrBadPOW},
      {"another channel", [](auto& r) { r.channel_id = "chan2"; }, &kErrBadPOW},
      {"another creator", [](auto& r) { r.creator_pub_key = testing::Creator(1).key; }, &kErrBadPOW},
      {"work before signature",
       [](auto& r) {
         // An empty signature alone would give kErrBadSig, as the last case shows.
         r.ts++;
         r.sig_b64.clear();
       },
       &kErrBadPOW},
      {"signature over something else", [&](auto& r) { r.sig_b64 = other_sig; }, &kErrBadSig},
      {"signature not base64url", [](auto& r) { r.sig_b64 = "!!"; }, &kErrBadSig},
      {"no signature", [](auto& r) { r.sig_b64.clear(); }, &kErrBadSig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelHandleRecord r = good;
    c.edit(r);
    Status st = r.Verify();
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      // Stops the whole test, not just this case, since there is no error to read from an accepted
      // record.
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Text();
      // Verify returns the bare id without a prefix; callers such as ChannelHandleStore::Put wrap
      // it themselves.
      EXPECT_EQ(st.error().Text(), c.want->text);
    }
  }
}

}  // namespace
}  // namespace kestrune::handles
