/*
 * Pins the exact bytes and the exact failure texts of the input builders. Layouts cuts each result
 * at fixed offsets and compares the pieces with the raw values behind the texts. FailureTexts
 * passes malformed values and compares the thrown message, which also shows the order in which
 * arguments are checked.
 */
#include "internal/crypto/canonical.h"

#include <functional>

#include <gtest/gtest.h>

#include "internal/crypto/test_keys.h"

namespace kestrune::crypto {
namespace {

// Needs n <= b.size(); the cast avoids mixing an unsigned count into signed iterator arithmetic.
std::string Tail(const Bytes& b, size_t n) { return std::string(b.end() - static_cast<long>(n), b.end()); }

class CanonicalTest : public ::testing::Test {
 protected:
  testing::TestKey a_{1}, b_{2};
  // The filler bytes differ from part to part, so a part written at the wrong offset fails its
  // comparison.
  Bytes nonce_ = Bytes(16, 0xab);
  Bytes invite_id_ = Bytes(16, 0x11);
  Bytes token_id_ = Bytes(8, 0x22);
  std::string invite_b64_ = Base64UrlEncode(invite_id_);
  std::string token_b64_ = Base64UrlEncode(token_id_);
};

TEST_F(CanonicalTest, Layouts) {
  Bytes pow = PowInput(a_.pub_b64, b_.pub_b64, 1700000000, nonce_);
  ASSERT_EQ(pow.size(), 88u);
  EXPECT_EQ(Bytes(pow.begin(), pow.begin() + 32), a_.pub);
  EXPECT_EQ(Bytes(pow.begin() + 32, pow.begin() + 64), b_.pub);
  // 1700000000 is 0x6553f100, which leaves the upper four bytes zero.
  EXPECT_EQ(Bytes(pow.begin() + 64, pow.begin() + 72), (Bytes{0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00}));
  EXPECT_EQ(Bytes(pow.begin() + 72, pow.end()), nonce_);
  pow = PowInput(a_.pub_b64, b_.pub_b64, -1, nonce_);
  EXPECT_EQ(Bytes(pow.begin() + 64, pow.begin() + 72), Bytes(8, 0xff));

  // Eight different bytes make any slip in byte order visible.
  Bytes accept = AcceptInput(a_.pub_b64, 0x0102030405060708);
  ASSERT_EQ(accept.size(), 46u);
  EXPECT_EQ(Bytes(accept.begin(), accept.begin() + 32), a_.pub);
  EXPECT_EQ(Bytes(accept.begin() + 32, accept.begin() + 40), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Tail(accept, 6), "accept");

  Bytes revoke = RevokeInput(a_.pub_b64);
  ASSERT_EQ(revoke.size(), 38u);
  EXPECT_EQ(Tail(revoke, 6), "revoke");

  Bytes invite = InviteInput(invite_b64_, a_.pub_b64, 5);
  ASSERT_EQ(invite.size(), 62u);
  EXPECT_EQ(Bytes(invite.begin(), invite.begin() + 16), invite_id_);
  EXPECT_EQ(Bytes(invite.begin() + 16, invite.begin() + 48), a_.pub);
  // The expiry fills bytes 48 to 55, so a small value shows only in the last of them.
  EXPECT_EQ(invite[55], 5);
  EXPECT_EQ(Tail(invite, 6), "invite");

  Bytes claim = ClaimInput(invite_b64_, a_.pub_b64, b_.pub_b64, 9);
  ASSERT_EQ(claim.size(), 95u);
  EXPECT_EQ(Bytes(claim.begin() + 48, claim.begin() + 80), b_.pub);
  // claimed_at follows 16 + 32 + 32 = 80 bytes and ends at byte 87.
  EXPECT_EQ(claim[87], 9);
  EXPECT_EQ(Tail(claim, 7), "claimed");

  Bytes qr = QrInput(a_.pub_b64, token_b64_, 3);
  ASSERT_EQ(qr.size(), 57u);
  EXPECT_EQ(Bytes(qr.begin() + 32, qr.begin() + 40), token_id_);
  // The expiry follows 32 + 8 = 40 bytes and ends at byte 47.
  EXPECT_EQ(qr[47], 3);
  EXPECT_EQ(Tail(qr, 9), "qr_invite");
}

TEST_F(CanonicalTest, FailureTexts) {
  const std::string padded = a_.pub_b64 + "=";  // "=" at byte 43
  // Well-formed base64url of 31 bytes, so it passes decoding and fails on length alone.
  const std::string short_key = Base64UrlEncode(Bytes(31, 1));
  const std::string token9 = Base64UrlEncode(Bytes(9, 1));  // 12 characters
  // Where two arguments are bad, the expected text tells which is checked first: "invite id first"
  // also passes "!" as the owner, yet the invite_id message must win. The empty text in "accept"
  // decodes to zero bytes and so fails on length, not on base64.
  struct Case {
    const char* name;
    std::function<void()> build;
    std::string error;
  } cases[] = {
      {"nonce checked first", [&] { PowInput("!", "!", 0, Bytes(15)); }, "canonical: pow nonce len = 15, want 16"},
      {"pow from", [&] { PowInput(padded, b_.pub_b64, 0, nonce_); },
       "canonical: bad pubkey b64: illegal base64 data at input byte 43"},
      {"pow to", [&] { PowInput(a_.pub_b64, short_key, 0, nonce_); }, "canonical: pubkey len = 31, want 32"},
      {"accept", [&] { AcceptInput("", 0); }, "canonical: pubkey len = 0, want 32"},
      {"revoke", [&] { RevokeInput("a.b"); }, "canonical: bad pubkey b64: illegal base64 data at input byte 1"},
      {"invite id first", [&] { InviteInput("x=", "!", 0); },
       "canonical: bad invite_id b64: illegal base64 data at input byte 1"},
      {"invite id length", [&] { InviteInput(token_b64_, a_.pub_b64, 0); }, "canonical: invite_id len = 8, want 16"},
      {"claim claimer", [&] { ClaimInput(invite_b64_, a_.pub_b64, short_key, 0); },
       "canonical: pubkey len = 31, want 32"},
      {"qr token", [&] { QrInput(a_.pub_b64, token9, 0); }, "canonical: token_id len = 9, want 8"},
      {"qr owner first", [&] { QrInput(short_key, token9, 0); }, "canonical: pubkey len = 31, want 32"},
  };
  for (const auto& c : cases) {
    try {
      c.build();
      // Reached only if the builder returned normally; it records the failure and lets the
      // remaining cases run.
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const std::invalid_argument& e) {  // CanonicalError is one
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrune::crypto
