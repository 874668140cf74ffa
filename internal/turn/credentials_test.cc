#include "internal/turn/credentials.h"

#include <gtest/gtest.h>

namespace kestrune::turn {
namespace {

TEST(TurnCredentials, UsernamesAreCheckedForFormAndExpiry) {
  constexpr int64_t kNow = 1700000000;
  struct Case {
    std::string username;
    bool ok;
  } cases[] = {
      {"1700000001:key", true},
      {"1700000001:key:with:colons", true},  // split at the first colon only
      {"+1700000001:key", true},             // a decimal with a sign
      {"1700000000:key", false},             // expiring now
      {"1699999999:key", false},
      {"-5:key", false},
      {"1700000001:", false},  // nothing after the colon
      {"1700000001", false},   // no colon
      {":key", false},
      {"17e9:key", false},
      {" 1700000001:key", false},
      {"0x7fffffff:key", false},
      {"99999999999999999999:key", false},  // beyond 64 bits
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateUsername(c.username, kNow), c.ok) << c.username;
    EXPECT_EQ(PasswordFor(AsBytes("secret"), c.username, kNow).has_value(), c.ok) << c.username;
  }
}

// One key asking in different seconds gets different usernames; they all
// count as that key's.
TEST(TurnCredentials, TheKeyIsWhatFollowsTheFirstColon) {
  EXPECT_EQ(CredentialKey("1700000001:key"), "key");
  EXPECT_EQ(CredentialKey("1700000302:key"), "key");
  EXPECT_EQ(CredentialKey("1:key:with:colons"), "key:with:colons");
  EXPECT_EQ(CredentialKey("1:"), "");
}

TEST(TurnCredentials, PasswordIsBase64OfHmacSha1) {
  // HMAC-SHA1 of "what do ya want for nothing?" under "Jefe" (RFC 2202).
  EXPECT_EQ(ComputePassword(AsBytes("Jefe"), "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
  const Credential c = Issue(AsBytes("0123456789abcdef0123456789abcdef"), "alicekey", 1000);
  EXPECT_EQ(c.username, "1300:alicekey");
  EXPECT_EQ(c.password.size(), 28u);
  EXPECT_EQ(PasswordFor(AsBytes("0123456789abcdef0123456789abcdef"), c.username, 1299), c.password);
  EXPECT_EQ(PasswordFor(AsBytes("0123456789abcdef0123456789abcdef"), c.username, 1300), std::nullopt);
}

}  // namespace
}  // namespace kestrune::turn
