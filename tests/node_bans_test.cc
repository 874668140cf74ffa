// The ban list at authentication: a banned key completes the handshake, is
// told "banned" and disconnected; everyone else is admitted.
#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/protocol/errors.h"
#include "lib/base/encoding.h"
#include "lib/kv/kv.h"
#include "tests/support/http_client.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using Bans = NodeFixture;

TEST_F(Bans, BannedKeyIsToldAndDisconnectedAfterTheHandshake) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  // The ban is written into the node's ban database while it is down.
  Node().Signal(SIGKILL);
  Node().Wait();
  {
    auto db = kv::Db::Open(dir_ / "relay_bans.db").value();
    ASSERT_TRUE(db->EnsureBuckets({"bans"}));
    ASSERT_TRUE(db->Update([&](kv::Txn& txn) {
      return txn.Put("bans", alice.key, R"({"pubkey":")" + alice.key + R"(","reason":"spam","bannedAt":1})");
    }));
  }
  StartNode();

  WsClient a;
  ASSERT_TRUE(a.Connect(Port()));
  ASSERT_TRUE(a.Authenticate(alice));  // the handshake itself succeeds
  EXPECT_EQ(a.Read(), protocol::ErrorFrame("banned"));
  EXPECT_EQ(a.Read(), std::nullopt);
  EXPECT_TRUE(a.ClosedByPeer());

  auto b = Connect(bob);
  EXPECT_EQ(Request(*b, "register_push_token", R"({"token":"t","platform":"fcm","device_tag":"d"})").type, "ack");
}

// Through the admin API: a key typed in any base64 spelling is banned under
// the text clients authenticate with; what is not a key is refused.
TEST(AdminBans, AKeyInAnySpellingIsBannedAndAnythingElseRefused) {
  TestNode node({}, "ban-admin-token");
  node.Start();
  auto api = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return HttpBearer(node.AdminPort(), node.AdminToken(), method, path, body);
  };
  // A key whose standard base64 differs from its key text.
  Identity alice;
  for (alice = Identity::Generate(); alice.key.find_first_of("-_") == std::string::npos;) alice = Identity::Generate();
  const std::string standard = Base64StdEncode(alice.pub);
  auto escaped = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    return out;
  };

  auto online = node.Connect(alice);
  HttpReply r = api("POST", "/api/moderation/ban", fmt::format(R"({{"pubkey":"{}","reason":"spam"}})", standard));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(online->Read(), std::nullopt);  // kicked
  WsClient again;
  ASSERT_TRUE(again.Connect(node.Port()));
  ASSERT_TRUE(again.Authenticate(alice));
  EXPECT_EQ(again.Read(), protocol::ErrorFrame("banned"));
  r = api("GET", "/api/moderation/bans");
  EXPECT_NE(r.body.find(R"("pubkey":")" + alice.key + "\""), std::string::npos) << r.body;

  const struct {
    const char* name;
    std::string method, path, body, error;
  } refused[] = {
      {"ban of a name", "POST", "/api/moderation/ban", R"({"pubkey":"alice"})", "invalid pubkey"},
      {"ban of 31 bytes", "POST", "/api/moderation/ban",
       fmt::format(R"({{"pubkey":"{}"}})", Base64UrlEncode(Bytes(31, 7))), "invalid pubkey"},
      {"ban of nothing", "POST", "/api/moderation/ban", R"({"reason":"x"})", "missing pubkey"},
      {"unban of a name", "DELETE", "/api/moderation/ban/alice", "", "invalid pubkey"},
      {"kick of a name", "POST", "/api/moderation/kick", R"({"pubkey":"alice"})", "invalid pubkey"},
      {"kick of nothing", "POST", "/api/moderation/kick", "{}", "missing pubkey"},
  };
  for (const auto& c : refused) {
    r = api(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, fmt::format(R"({{"error":"{}"}})", c.error) + "\n") << c.name;
  }
  EXPECT_EQ(api("GET", "/api/moderation/bans").body.find("alice\""), std::string::npos);
  EXPECT_EQ(HttpDo(node.AdminPort(), "GET", "/healthz").status, 200);

  // Lifted in yet another spelling: alice is admitted again.
  r = api("DELETE", "/api/moderation/ban/" + escaped(standard.substr(0, 43)));
  EXPECT_EQ(r.status, 200) << r.body;
  auto back = node.Connect(alice);
  EXPECT_EQ(Request(*back, "register_push_token", R"({"token":"t","platform":"fcm","device_tag":"d"})").type, "ack");
}

}  // namespace
}  // namespace kestrune::testing
