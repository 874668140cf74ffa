#include "lib/p2p/keys.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrune::p2p
