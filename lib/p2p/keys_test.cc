#include "lib/p2p/keys.h"

#include <gtest/gtest.h>

#include "lib/p2p/peer_id.h"
#include "lib/p2p/test_keys.h"

namespace kestrune::p2p {
namespace {

TEST(PrivateKey, GeneratedEd25519KeyIs68BytesAndRoundTrips) {
  auto key = PrivateKey::GenerateEd25519();
  Bytes enc = key.Marshal();
  ASSERT_EQ(enc.size(), 68u);
  // 08 01: Type = Ed25519; 12 40: Data, 64 bytes.
  EXPECT_EQ(HexEncode(ByteView(enc).first(4)), "08011240");
  auto back = PrivateKey::Unmarshal(enc);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Type(), KeyType::kEd25519);
  EXPECT_EQ(back->Data(), key.Data());
}

TEST(PrivateKey, AcceptsFieldOrderUnknownFieldsAndLegacyForm) {
  auto key = PrivateKey::GenerateEd25519();
  Bytes enc;
  AppendBytesField(enc, 2, key.Data());
  AppendBytesField(enc, 7, AsBytes("ignored"));
  AppendTag(enc, 1, 0);
  AppendVarint(enc, 1);
  auto r = PrivateKey::Unmarshal(enc);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Data(), key.Data());

  Bytes legacy_data = key.Data();
  legacy_data.insert(legacy_data.end(), key.Data().begin() + 32, key.Data().end());
  Bytes legacy;
  AppendTag(legacy, 1, 0);
  AppendVarint(legacy, 1);
  AppendBytesField(legacy, 2, legacy_data);
  auto l = PrivateKey::Unmarshal(legacy);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->Data(), key.Data());
}

TEST(PrivateKey, RejectsDamagedEncodings) {
  auto key = PrivateKey::GenerateEd25519();
  Bytes good = key.Marshal();
  Bytes mismatched = good;
  mismatched.back() ^= 1;  // public half no longer matches the seed
  Bytes short_data;
  AppendTag(short_data, 1, 0);
  AppendVarint(short_data, 1);
  AppendBytesField(short_data, 2, ByteView(key.Data()).first(32));
  Bytes no_type;
  AppendBytesField(no_type, 2, key.Data());
  Bytes bad_type = good;
  bad_type[1] = 9;
  const std::vector<Bytes> bad = {
      {},
      Bytes(good.begin(), good.end() - 1),  // truncated
      mismatched,
      short_data,
      no_type,
      bad_type,
      Bytes{0xff, 0xff, 0xff},
      Bytes(AsBytes("this is not a key").begin(), AsBytes("this is not a key").end()),
  };
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(PrivateKey::Unmarshal(bad[i])) << "case " << i;
}

// A key of every type derives the public key and peer ID other libp2p
// implementations derive, and signs what our verification accepts.
TEST(PrivateKey, EveryKeyTypeDerivesItsPublicKeyAndSigns) {
  for (const auto& k : testing::kTestKeys) {
    SCOPED_TRACE(k.name);
    auto key = PrivateKey::Unmarshal(HexDecode(k.private_hex).value());
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(key->Type(), k.type);
    auto pub = key->GetPublic();
    ASSERT_TRUE(pub) << pub.error().Text();
    EXPECT_EQ(HexEncode(pub->Marshal()), k.public_hex);
    EXPECT_EQ(PeerId::FromPublicKey(*pub).ToString(), k.peer_id);
    EXPECT_EQ(key->Marshal(), HexDecode(k.private_hex).value());

    const Bytes message(AsBytes("noise-libp2p-static-key:").begin(), AsBytes("noise-libp2p-static-key:").end());
    auto sig = key->Sign(message);
    ASSERT_TRUE(sig) << sig.error().Text();
    // Checked by the public key as a peer decodes it from the wire.
    auto remote = PublicKey::Unmarshal(HexDecode(k.public_hex).value());
    ASSERT_TRUE(remote) << remote.error().Text();
    EXPECT_TRUE(remote->Verify(message, *sig));
    EXPECT_FALSE(remote->Verify(AsBytes("another message"), *sig));
  }
}

// A key whose public half does not belong to its private half would publish
// a key its own signatures fail against: treated as damaged.
TEST(PrivateKey, RejectsKeysWhosePublicHalfDoesNotMatch) {
  auto altered = [](KeyType type, size_t at) {
    for (const auto& k : testing::kTestKeys) {
      if (k.type != type) continue;
      Bytes b = HexDecode(k.private_hex).value();
      b.at(at) ^= 0x08;
      return b;
    }
    return Bytes();
  };
  struct Case {
    const char* name;
    Bytes encoded;
  } cases[] = {
      // protobuf (4 bytes) | SEQUENCE (2) | version (3) | OCTET STRING 32: the
      // scalar; the public point that follows is left as it was
      {"ecdsa scalar changed", altered(KeyType::kEcdsa, 4 + 2 + 3 + 2 + 10)},
      // protobuf (5) | SEQUENCE (4) | version (3) | n (4 + 257) | e (5) |
      // d (4 + 256): a byte in the middle of d
      {"rsa private exponent changed", altered(KeyType::kRsa, 5 + 4 + 3 + 261 + 5 + 4 + 100)},
  };
  for (const auto& c : cases) EXPECT_FALSE(PrivateKey::Unmarshal(c.encoded)) << c.name;
}

// The S of a DER-encoded ECDSA signature (SEQUENCE { INTEGER r, INTEGER s }),
// without leading zeros.
Bytes DerS(const Bytes& sig) {
  size_t at = 2;                 // SEQUENCE, length (short form for 256-bit curves)
  at += 2 + sig.at(at + 1);      // INTEGER r
  const size_t len = sig.at(at + 1);
  Bytes s(sig.begin() + static_cast<std::ptrdiff_t>(at + 2), sig.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
  while (s.size() > 1 && s.front() == 0) s.erase(s.begin());
  return s;
}

// secp256k1 signatures use the low S (at most n/2, BIP 62): js-libp2p refuses
// the other half. With a random nonce each signature is high half the time.
TEST(PrivateKey, Secp256k1SignaturesHaveLowS) {
  const auto& k = testing::kTestKeys[2];
  ASSERT_EQ(k.type, KeyType::kSecp256k1);
  auto key = PrivateKey::Unmarshal(HexDecode(k.private_hex).value()).value();
  // n/2, n the order of the secp256k1 group (SEC 2 section 2.4.1)
  const Bytes half = HexDecode("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0").value();
  for (int i = 0; i < 64; ++i) {
    const Bytes message(1, static_cast<uint8_t>(i));
    const Bytes sig = key.Sign(message).value();
    const Bytes s = DerS(sig);
    EXPECT_TRUE(s.size() < half.size() || (s.size() == half.size() && s <= half)) << HexEncode(sig);
    EXPECT_TRUE(key.GetPublic()->Verify(message, sig));
  }
}

TEST(PrivateKey, RejectsSecp256k1ScalarsOutsideTheGroupOrder) {
  const std::string_view bad[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      // n, the order of the secp256k1 group (SEC 2 section 2.4.1), and n + 1
      "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
      "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142",
  };
  for (auto hex : bad) {
    Bytes enc;
    AppendTag(enc, 1, 0);
    AppendVarint(enc, 2);
    AppendBytesField(enc, 2, HexDecode(hex).value());
    EXPECT_FALSE(PrivateKey::Unmarshal(enc)) << hex;
  }
}

}  // namespace
}  // namespace kestrune::p2p
