// Peer IDs, CIDs and the multiformats encodings under them. Expected values
// were produced by js-libp2p (@libp2p/peer-id, multiformats) for the same
// inputs.
#include <gtest/gtest.h>

#include "lib/p2p/cid.h"
#include "lib/p2p/keys.h"
#include "lib/p2p/multiformats.h"
#include "lib/p2p/peer_id.h"

namespace kestrune::p2p {
namespace {

Bytes Hex(std::string_view h) { return HexDecode(h).value(); }

// Private-key protobuf of a fixed Ed25519 identity: 08 01 (Type Ed25519),
// 12 40 (Data, 64 bytes: seed ‖ public key).
constexpr std::string_view kKeyHex =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d"
    "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view kPeerText = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr std::string_view kPeerCid = "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6";

TEST(PeerId, DerivedFromEd25519KeyMatchesJsLibp2p) {
  auto key = PrivateKey::Unmarshal(Hex(kKeyHex)).value();
  auto pub = key.GetPublic().value();
  // Public-key protobuf: 08 01 12 20 ‖ 32-byte key.
  EXPECT_EQ(HexEncode(pub.Marshal()), "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  PeerId id = PeerId::FromPublicKey(pub);
  // Identity multihash: 00 (identity) 24 (36 bytes) ‖ public-key protobuf.
  EXPECT_EQ(HexEncode(id.Raw()), "0024" + HexEncode(pub.Marshal()));
  EXPECT_EQ(id.ToString(), kPeerText);
  EXPECT_EQ(id.ToCidString(), kPeerCid);
  EXPECT_EQ(id.ExtractPublicKey().value(), pub);
  EXPECT_TRUE(id.MatchesPublicKey(pub));

  for (std::string_view text : {kPeerText, kPeerCid}) {
    auto parsed = PeerId::Parse(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().Text();
    EXPECT_EQ(*parsed, id);
  }
}

TEST(PeerId, LargeKeysAreHashedAndGarbageIsRefused) {
  // An encoded key over 42 bytes is named by its sha2-256 multihash ("Qm…").
  auto mh = PeerId::FromBytes(Hex("1220" + std::string(64, 'a'))).value();
  EXPECT_EQ(mh.ToString().substr(0, 2), "Qm");
  EXPECT_TRUE(PeerId::Parse(mh.ToString()));
  EXPECT_FALSE(mh.ExtractPublicKey());

  const std::vector<std::string> bad = {
      "",
      "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p0",  // '0' is not base58
      "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p",   // one character short
      "bafkqafrpnnsxg5dsovxgkl3qojsxgzlomnss6ylcmm",            // a raw CID, not libp2p-key
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N1",       // damaged "Qm…" text
      "xyz",
  };
  for (const auto& t : bad) EXPECT_FALSE(PeerId::Parse(t)) << t;
}

TEST(Cid, RawIdentityOfKeyText) {
  // 01 (CIDv1) 55 (raw) 00 (identity) 16 (22 bytes) ‖ the text itself.
  Cid c = Cid::RawIdentity(std::string_view("/kestrune/presence/abc"));
  EXPECT_EQ(HexEncode(c.Raw()), "015500162f6b65737472756e652f70726573656e63652f616263");
  EXPECT_EQ(c.ToString(), "bafkqafrpnnsxg5dsovxgkl3qojsxgzlomnss6ylcmm");
  EXPECT_EQ(AsText(c.Digest()), "/kestrune/presence/abc");
  EXPECT_EQ(Cid::Parse(c.ToString()).value(), c);
  EXPECT_EQ(Cid::FromBytes(c.Raw()).value(), c);

  // A 200-byte text needs a two-byte length varint: c8 01.
  Cid long_cid = Cid::RawIdentity(std::string(200, 'x'));
  EXPECT_EQ(HexEncode(ByteView(long_cid.Raw()).first(5)), "015500c801");
  EXPECT_EQ(Cid::Parse(long_cid.ToString()).value(), long_cid);

  for (std::string_view bad : {"", "b", "Qmfoo", "bafkqafrpnnsxg5dsovxgkl3qojsxgzlomnss6ylcm", "b!!!!"})
    EXPECT_FALSE(Cid::Parse(bad)) << bad;
  EXPECT_FALSE(Cid::FromBytes(Hex("0155000461")));  // digest shorter than declared
  EXPECT_FALSE(Cid::FromBytes(Hex("02550000")));    // version 2
}

TEST(Multiformats, VarintsAreMinimalAndBounded) {
  struct Case {
    std::string hex;
    VarintStatus status;
    uint64_t value;
  };
  const Case cases[] = {
      {"00", VarintStatus::kOk, 0},
      {"7f", VarintStatus::kOk, 127},
      {"8001", VarintStatus::kOk, 128},
      {"ac02", VarintStatus::kOk, 300},
      {"80", VarintStatus::kNeedMore, 0},
      {"", VarintStatus::kNeedMore, 0},
      {"8000", VarintStatus::kInvalid, 0},                  // 0 in two bytes: not minimal
      {"ffffffffffffffffff01", VarintStatus::kInvalid, 0},  // 10 bytes
  };
  for (const auto& c : cases) {
    Bytes b = Hex(c.hex);
    auto r = ReadUvarint(b);
    EXPECT_EQ(r.status, c.status) << c.hex;
    if (c.status == VarintStatus::kOk) {
      EXPECT_EQ(r.value, c.value) << c.hex;
      Bytes enc;
      AppendUvarint(enc, c.value);
      EXPECT_EQ(HexEncode(enc), c.hex);
    }
  }
}

TEST(Multiformats, Base58AndBase32RoundTrip) {
  EXPECT_EQ(Base58Encode(Hex("0000010203")), "11Ldp");
  EXPECT_EQ(Base58Decode("11Ldp").value(), Hex("0000010203"));
  EXPECT_EQ(Base58Encode({}), "");
  EXPECT_EQ(Base32LowerEncode(AsBytes("foobar")), "mzxw6ytboi");  // RFC 4648 section 10
  EXPECT_EQ(Base32Decode("MZXW6YTBOI").value(), Bytes(AsBytes("foobar").begin(), AsBytes("foobar").end()));
  EXPECT_FALSE(Base32Decode("mzxw6ytboj"));  // non-zero spare bits
  EXPECT_FALSE(Base32Decode("m"));           // a lone character holds no byte
}

TEST(PublicKey, VerifiesEd25519AndRefusesBadKeys) {
  auto key = PrivateKey::GenerateEd25519();
  auto pub = key.GetPublic().value();
  auto sig = key.Sign(AsBytes("hello")).value();
  EXPECT_TRUE(pub.Verify(AsBytes("hello"), sig));
  EXPECT_FALSE(pub.Verify(AsBytes("hellO"), sig));
  sig[0] ^= 1;
  EXPECT_FALSE(pub.Verify(AsBytes("hello"), sig));
  EXPECT_FALSE(pub.Verify(AsBytes("hello"), ByteView(sig).first(10)));

  EXPECT_EQ(PublicKey::Unmarshal(pub.Marshal()).value(), pub);
  EXPECT_FALSE(PublicKey::Unmarshal(Hex("0801121f" + std::string(62, '1'))));  // 31-byte Ed25519 key
  EXPECT_FALSE(PublicKey::Unmarshal(Hex("0800120401020304")));              // RSA, not DER
  EXPECT_FALSE(PublicKey::Unmarshal(Hex("08021221" + std::string(66, '0'))));  // secp256k1 not on curve
  EXPECT_FALSE(PublicKey::Unmarshal(Hex("0801")));
}

}  // namespace
}  // namespace kestrune::p2p
