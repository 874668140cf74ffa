// TURN credentials from a real node: what get_turn_credentials hands out
// must verify against the node's own secret file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/turn/credentials.h"
#include "lib/base/file.h"
#include "lib/json/codec.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

struct TurnResult {
  std::string turn_url, username, password;
  int64_t ttl_sec = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("turn_url", &TurnResult::turn_url), json::Field("username", &TurnResult::username),
                      json::Field("password", &TurnResult::password), json::Field("ttl_sec", &TurnResult::ttl_sec));
};

using Turn = NodeFixture;

TEST_F(Turn, CredentialsAreSignedWithTheNodeSecretAndLastFiveMinutes) {
  const Identity alice = Identity::Generate();
  auto a = Connect(alice);
  const int64_t before = NowSeconds();
  auto reply = Request(*a, "get_turn_credentials", R"({"ignored":true})");
  const int64_t after = NowSeconds();
  ASSERT_EQ(reply.type, "turn_credentials_result") << reply.payload;
  auto got = json::Decode<TurnResult>(reply.payload).value();
  EXPECT_EQ(got.turn_url, fmt::format("turn:127.0.0.1:{}", Port() + 2));
  EXPECT_EQ(got.ttl_sec, 300);
  const size_t colon = got.username.find(':');
  ASSERT_NE(colon, std::string::npos);
  const int64_t expiry = std::stoll(got.username.substr(0, colon));
  EXPECT_GE(expiry, before + 300);
  EXPECT_LE(expiry, after + 300);
  EXPECT_EQ(got.username.substr(colon + 1), alice.key);
  const auto secret = ReadFile(dir_ / "data/turn_auth_secret").value();
  EXPECT_EQ(got.password, turn::ComputePassword(secret, got.username));
  EXPECT_EQ(got.password.size(), 28u);
}

}  // namespace
}  // namespace kestrune::testing
