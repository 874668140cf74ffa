/*
 * Checks that a key has one accepted text, that the tolerant conversion leads to that same text,
 * and that signature checks refuse wrong sizes as well as wrong content. The table cases compare
 * full error messages, so the reported byte positions are fixed too.
 */
#include "internal/crypto/keys.h"

#include <gtest/gtest.h>

#include "internal/crypto/test_keys.h"

namespace kestrune::crypto {
namespace {

TEST(DecodePublicKey, KeyTexts) {
  const testing::TestKey key(7);
  ASSERT_EQ(key.pub_b64.size(), 43u);
  auto r = DecodePublicKey(key.pub_b64);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(std::equal(r->begin(), r->end(), key.pub.begin()));

  // Other spellings of the same bytes would be other identities for the
  // same key: refused where they differ from the canonical text.
  std::string spare_bits = key.pub_b64;
  // A character's position in this string is its 6-bit value. 43 characters carry 258 bits for 256
  // bits of key, so the last one has two low spare bits, both zero in the canonical text. Setting
  // the lowest changes the character but not the decoded key.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  spare_bits.back() = alphabet[alphabet.find(spare_bits.back()) | 1];

  // The appended "A" gives 44 valid characters, which decode to 33 bytes, so that case fails on
  // size. The line breaks are reported where the text first departs from its canonical form, at 0,
  // 20 or 43.
  struct Case {
    std::string text, error;
  } cases[] = {
      {key.pub_b64 + "=", "decode pubkey: illegal base64 data at input byte 43"},  // 44 chars, "=" padded
      {Base64UrlEncode(Bytes(31, 1)), "invalid pubkey size: 31"},
      {key.pub_b64.substr(0, 20) + "\n" + key.pub_b64.substr(20), "decode pubkey: illegal base64 data at input byte 20"},
      {"\r\n" + key.pub_b64 + "\r\n", "decode pubkey: illegal base64 data at input byte 0"},
      {key.pub_b64 + "\n", "decode pubkey: illegal base64 data at input byte 43"},
      {spare_bits, "decode pubkey: illegal base64 data at input byte 42"},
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

// The spellings a key may arrive in from elsewhere all name the key text.
TEST(CanonicalPublicKeyText, EveryBase64SpellingOfAKeyAndNothingElse) {
  const Bytes raw(32, 0xfb);  // encodes with "+/" in the standard alphabet
  const std::string text = Base64UrlEncode(raw);
  const std::string standard = Base64StdEncode(raw);
  // Three 0xfb bytes split into the 6-bit values 62, 63, 47 and 59, so the text starts with both
  // characters in which the alphabets differ.
  ASSERT_EQ(text.substr(0, 4), "-_v7");
  ASSERT_EQ(standard.substr(0, 4), "+/v7");
  std::string spare_bits = text;
  // "x" has the value 49, binary 110001, so its spare bits are not zero; encoding again gives "w"
  // at byte 42.
  spare_bits.back() = 'x';

  // Padding is removed only from a text of 44 characters. With "==" the text has 45, keeps both
  // signs and fails at byte 43, and the 44 characters ending in a line break do not end in "=".
  const struct {
    std::string in, out_or_error;
    bool ok;
  } cases[] = {
      {text, text, true},
      {text + "=", text, true},
      {standard, text, true},
      {standard.substr(0, 43), text, true},
      {"+_" + text.substr(2), "mixed base64 alphabets", false},
      {text + "==", "decode pubkey: illegal base64 data at input byte 43", false},
      {text + "\n", "decode pubkey: illegal base64 data at input byte 43", false},
      {" " + text.substr(1), "decode pubkey: illegal base64 data at input byte 0", false},
      {spare_bits, "decode pubkey: illegal base64 data at input byte 42", false},
      {Base64UrlEncode(Bytes(31, 1)), "invalid pubkey size: 31", false},
      {"", "invalid pubkey size: 0", false},
  };
  for (const auto& c : cases) {
    auto r = CanonicalPublicKeyText(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.out_or_error);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.out_or_error);
    }
  }
}

TEST(Verify, PureEd25519) {
  const testing::TestKey key(1), other(2);
  const Bytes msg = {'h', 'i'};
  const Bytes sig = key.Sign(msg);
  EXPECT_TRUE(Verify(key.pub, msg, sig));
  EXPECT_FALSE(Verify(other.pub, msg, sig));
  EXPECT_FALSE(Verify(key.pub, Bytes{'h', 'o'}, sig));

  // One byte too few and one too many, so a check of only a minimum or only a maximum size would
  // be noticed.
  Bytes short_sig(sig.begin(), sig.end() - 1);
  Bytes long_sig = sig;
  long_sig.push_back(0);
  Bytes short_key(key.pub.begin(), key.pub.end() - 1);
  EXPECT_FALSE(Verify(key.pub, msg, short_sig));
  EXPECT_FALSE(Verify(key.pub, msg, long_sig));
  EXPECT_FALSE(Verify(short_key, msg, sig));
  // Empty views must be refused by size, before their data pointers are used.
  EXPECT_FALSE(Verify({}, msg, {}));
}

}  // namespace
}  // namespace kestrune::crypto
