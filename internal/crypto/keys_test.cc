#include "internal/crypto/keys.h"

#include <gtest/gtest.h>

#include "internal/crypto/test_keys.h"

namespace kestrune::crypto {
namespace {

TEST(DecodePublicKey, KeyTexts) {
  const testing::TestKey key(7);
  ASSERT_EQ(key.pub_b64.size(), 43u);
  const std::string with_lf = key.pub_b64.substr(0, 20) + "\n" + key.pub_b64.substr(20);
  const std::string with_crlf = "\r\n" + key.pub_b64 + "\r\n";
  for (const auto& text : {key.pub_b64, with_lf, with_crlf}) {
    auto r = DecodePublicKey(text);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(std::equal(r->begin(), r->end(), key.pub.begin()));
  }

  struct Case {
    std::string text, error;
  } cases[] = {
      {key.pub_b64 + "=", "decode pubkey: illegal base64 data at input byte 43"},  // 44 chars, "=" padded
      {key.pub_b64.substr(0, 42), "invalid pubkey size: 31"},
      {key.pub_b64 + "A", "invalid pubkey size: 33"},
      {"", "invalid pubkey size: 0"},
      {"A+" + key.pub_b64.substr(2), "decode pubkey: illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto r = DecodePublicKey(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(Verify, PureEd25519) {
  const testing::TestKey key(1), other(2);
  const Bytes msg = {'h', 'i'};
  const Bytes sig = key.Sign(msg);
  EXPECT_TRUE(Verify(key.pub, msg, sig));
  EXPECT_FALSE(Verify(other.pub, msg, sig));
  EXPECT_FALSE(Verify(key.pub, Bytes{'h', 'o'}, sig));

  Bytes short_sig(sig.begin(), sig.end() - 1);
  Bytes long_sig = sig;
  long_sig.push_back(0);
  Bytes short_key(key.pub.begin(), key.pub.end() - 1);
  EXPECT_FALSE(Verify(key.pub, msg, short_sig));
  EXPECT_FALSE(Verify(key.pub, msg, long_sig));
  EXPECT_FALSE(Verify(short_key, msg, sig));
  EXPECT_FALSE(Verify({}, msg, {}));
}

}  // namespace
}  // namespace kestrune::crypto
