/*
 * Checks the records' JSON against literal text: member order, which empty members vanish or turn
 * into null, and which inputs fail to decode. Results are mostly compared as encoded text, which
 * covers all written members at once.
 */
#include "internal/protocol/records.h"

#include <gtest/gtest.h>

namespace kestrune::protocol {
namespace {

TEST(UserRecord, EncodesInFieldOrder) {
  UserRecord r;
  r.username = "alice";
  r.pubkey = "P";
  r.x25519_pub = "X";
  r.ts = 7;
  r.sig = Bytes{0xff};
  // home_nodes is unset and appears as null, while the zero difficulty and empty pow_nonce vanish.
  EXPECT_EQ(json::Encode(r),
            R"({"username":"alice","pubkey":"P","x25519_pub":"X","home_nodes":null,"ts":7,"sig":"/w=="})");
  r.home_nodes = std::vector<std::string>{"/ip4/1.2.3.4/tcp/1/p2p/Q"};
  r.pow_difficulty = 20;
  r.pow_nonce = "n";
  EXPECT_EQ(json::Encode(r),
            R"({"username":"alice","pubkey":"P","x25519_pub":"X","home_nodes":["/ip4/1.2.3.4/tcp/1/p2p/Q"],)"
            R"("ts":7,"pow_difficulty":20,"pow_nonce":"n","sig":"/w=="})");
  auto back = json::Decode<UserRecord>(json::Encode(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::Encode(*back), json::Encode(r));
  // 256 is one above what uint8_t holds, and must fail rather than wrap to 0.
  EXPECT_FALSE(json::Decode<UserRecord>(R"({"pow_difficulty":256})"));
}

TEST(SendMessage, AuthorizationsDecodeAndMismatchesFail) {
  auto r = json::Decode<SendMessage>(
      R"({"envelope":{"id":"1","from":"A","to":"B","payload":"AA==","ts":1},)"
      R"("pow":{"from":"A","to":"B","ts":2,"nonce":"AAAAAAAAAAAAAAAAAAAAAA=="},)"
      R"("accept_receipt":null,"QR_INVITE":{"owner":"B","tid":"t","expiry":3,"sig":null}})");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->pow);
  // The 22 characters before the padding hold 132 bits, which is 16 whole bytes and 4 spare bits.
  EXPECT_EQ(r->pow->nonce->size(), 16u);
  // An explicit null and a missing member both leave the authorization unset.
  EXPECT_FALSE(r->accept_receipt);
  EXPECT_FALSE(r->invite_claim);
  ASSERT_TRUE(r->qr_invite);
  EXPECT_EQ(r->qr_invite->expiry, 3);
  EXPECT_FALSE(r->qr_invite->sig);
  EXPECT_EQ(json::Encode(SendMessage{}), R"({"envelope":{"id":"","from":"","to":"","payload":null,"ts":0}})");

  // In turn: a fraction for an integer, short padding, characters outside base64, a quoted number,
  // and an array where an object belongs.
  const std::string_view bad[] = {
      R"({"envelope":{"ts":1.5}})",
      R"({"envelope":{"payload":"AA="}})",
      R"({"pow":{"nonce":"not base64"}})",
      R"({"invite_claim":{"claimed_at":"1"}})",
      R"({"accept_receipt":[]})",
  };
  for (auto in : bad) EXPECT_FALSE(json::Decode<SendMessage>(in)) << in;
}

TEST(HandshakeAndAcks, RoundTrip) {
  auto auth = json::Decode<AuthResponse>(R"({"pubkey":"K","nonce":"N","sig":"AQID"})");
  ASSERT_TRUE(auth);
  EXPECT_EQ(*auth->sig, (Bytes{1, 2, 3}));
  EXPECT_EQ(json::Encode(EnvelopeAckWire{"e", ""}), R"({"envelope_id":"e"})");
  EXPECT_EQ(json::Encode(EnvelopeAckWire{"e", "S"}), R"({"envelope_id":"e","from":"S"})");
  // Bytes{} is set but empty, so it gives "" where an unset signature would give null.
  EXPECT_EQ(json::Encode(ClaimReceipt{"i", "o", "c", 4, Bytes{}}),
            R"({"invite_id":"i","owner":"o","claimer":"c","claimed_at":4,"node_sig":""})");
}

}  // namespace
}  // namespace kestrune::protocol
