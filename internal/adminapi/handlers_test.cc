#include "internal/adminapi/handlers.h"

#include <gtest/gtest.h>

#include "internal/adminapi/assets.h"
#include "internal/adminapi/health.h"
#include "lib/base/test_dir.h"
#include "lib/kv/kv.h"
#include "lib/metrics/exposition.h"

namespace kestrune::adminapi {
namespace {

// Records what the API asked of the node; answers with canned data.
struct FakeDeps : Deps {
  std::vector<std::string> calls;
  bool fail = false;  // every store-backed operation fails
  bool connected = true;

  Status Result(std::string call) {
    calls.push_back(std::move(call));
    if (fail) return Error::Msg("disk on fire");
    return Ok();
  }
  Status AddNeighbor(const std::string& a, const std::string& l) override {
    if (a == "bad") return Error::Msg("bad multiaddr: no");
    return Result("add " + a + " " + l);
  }
  Status Ban(const std::string& k, const std::string& r) override { return Result("ban " + k + " " + r); }
  kestrune::Result<std::vector<BanView>> Bans() override {
    if (fail) return Error::Msg("disk on fire");
    return std::vector<BanView>{{"k1", "", "spam", 5}};
  }
  std::vector<ClientView> Clients() override { return {}; }
  Status DeleteChannel(const std::string& id) override { return Result("delete channel " + id); }
  Status DeleteHandle(const std::string& u) override { return Result("delete handle " + u); }
  bool Kick(const std::string& k) override {
    calls.push_back("kick " + k);
    return connected;
  }
  std::vector<std::string> Logs() override { return {}; }
  std::vector<std::string> NeighborSuggestions() override { return {}; }
  NeighborsResponse Neighbors() override { return {{"self", {}}, {}}; }
  kestrune::Result<std::vector<QueueEntry>> Queue() override {
    if (fail) return Error::Msg("disk on fire");
    return std::vector<QueueEntry>{};
  }
  Status RemoveNeighbor(const std::string& p) override { return Result("remove " + p); }
  Snapshot Stats() override { return {}; }
  Status Unban(const std::string& k) override { return Result("unban " + k); }
  kestrune::Result<std::vector<UserEntry>> Users() override {
    if (fail) return Error::Msg("disk on fire");
    return std::vector<UserEntry>{};
  }
  HealthCheck health;
  std::vector<std::string> HealthProblems() override { return health.Problems(); }
  std::string MetricsText() override {
    calls.push_back("metrics");
    return "# HELP kestrune_up Up.\n# TYPE kestrune_up gauge\nkestrune_up 1\n";
  }
};

constexpr char kToken[] = "s3cret-token";

// A public key whose standard base64 spelling differs from its key text.
const Bytes kKeyBytes(32, 0xfb);
const std::string kKey = Base64UrlEncode(kKeyBytes);     // "-_v7…"
const std::string kKeyStd = Base64StdEncode(kKeyBytes);  // "+/v7…="
std::string PathEscaped(std::string text) {
  std::string out;
  for (char c : text) out += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  return out;
}

class AdminHandler : public ::testing::Test {
 protected:
  Response Call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& auth = std::string("Bearer ") + kToken) {
    return handler_.Handle({method, target, auth, body});
  }
  FakeDeps deps_;
  Handler handler_{kToken, deps_};
};

TEST_F(AdminHandler, TokenIsCheckedBeforeEveryRoute) {
  const std::string token = kToken;
  for (const std::string& auth : std::vector<std::string>{"", "Bearer", "Bearer ", "Bearer wrong", "bearer " + token,
                                                          "Bearer " + token + "x", "Basic " + token}) {
    for (const std::string target : {"/api/stats", "/api/nope", "/api/moderation/ban/k", "/metrics"}) {
      Response r = Call("GET", target, "", auth);
      EXPECT_EQ(r.status, 401) << auth << " " << target;
      EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
  }
  EXPECT_TRUE(deps_.calls.empty());
  EXPECT_TRUE(TokenMatches(std::string("Bearer ") + kToken, kToken));
}

TEST_F(AdminHandler, ConsoleNeedsNoTokenAndIsServedWithItsPolicy) {
  Response page = Call("GET", "/", "", "");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Relay Admin"), std::string::npos);
  auto header = [](const Response& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
      if (n == name) return v;
    return std::string();
  };
  EXPECT_EQ(header(page, "Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_EQ(header(page, "X-Content-Type-Options"), "nosniff");
  for (const Asset& a : ConsoleAssets()) {
    Response r = Call("GET", std::string(a.path), "", "");
    EXPECT_EQ(r.status, 200) << a.path;
    EXPECT_EQ(r.body, a.body);
    if (a.path.ends_with(".js")) {
      EXPECT_EQ(r.content_type, "text/javascript; charset=utf-8");
    }
    if (a.path.ends_with(".css")) {
      EXPECT_EQ(r.content_type, "text/css; charset=utf-8");
    }
  }
  EXPECT_EQ(Call("GET", "/assets/missing.js", "", "").status, 404);
  EXPECT_EQ(Call("GET", "/../CMakeLists.txt", "", "").status, 404);
  EXPECT_EQ(Call("POST", "/", "", "").status, 405);
}

TEST_F(AdminHandler, RoutesCheckMethodAndPathParameter) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
    std::string call;  // what the node was asked, "" for nothing
  } cases[] = {
      {"GET", "/api/moderation/ban", "", 405, R"({"error":"method"})", ""},
      {"PUT", "/api/neighbors", "", 405, R"({"error":"method"})", ""},
      {"GET", "/api/handles/bob", "", 405, R"({"error":"method"})", ""},
      {"DELETE", "/api/moderation/ban/", "", 400, R"({"error":"missing pubkey"})", ""},
      {"DELETE", "/api/handles/", "", 400, R"({"error":"missing handle"})", ""},
      {"DELETE", "/api/channels/", "", 400, R"({"error":"missing channel id"})", ""},
      {"DELETE", "/api/neighbors/", "", 400, R"({"error":"missing peer id"})", ""},
      {"DELETE", "/api/moderation/ban/" + PathEscaped(kKeyStd), "", 200, R"({"ok":true})", "unban " + kKey},
      {"DELETE", "/api/moderation/ban/a%2Fb%3D", "", 400, R"({"error":"invalid pubkey"})", ""},
      {"DELETE", "/api/handles/al%20ice", "", 200, R"({"ok":true})", "delete handle al ice"},
      {"DELETE", "/api/channels/c1?x=1", "", 200, R"({"ok":true})", "delete channel c1"},
      {"DELETE", "/api/neighbors/12D3", "", 200, R"({"ok":true})", "remove 12D3"},
      {"DELETE", "/api/handles/%zz", "", 400, "400 Bad Request", ""},
      {"POST", "/api/moderation/ban", "{", 400, R"({"error":"bad json"})", ""},
      {"POST", "/api/moderation/ban", R"({"reason":"x"})", 400, R"({"error":"missing pubkey"})", ""},
      {"POST", "/api/moderation/kick", "[]", 400, R"({"error":"bad json"})", ""},
      {"POST", "/api/moderation/ban", R"({"pubkey":"k3"})", 400, R"({"error":"invalid pubkey"})", ""},
      {"POST", "/api/moderation/kick", R"({"PUBKEY":")" + kKeyStd + "\"}", 200, R"({"kicked":true})", "kick " + kKey},
      {"POST", "/api/moderation/kick", R"({"pubkey":"k2"})", 400, R"({"error":"invalid pubkey"})", ""},
      {"POST", "/api/moderation/kick", "{}", 400, R"({"error":"missing pubkey"})", ""},
      {"POST", "/api/neighbors", "nope", 400, R"({"error":"bad json"})", ""},
      {"POST", "/api/neighbors", R"({"multiaddr":"bad"})", 400, R"({"error":"bad multiaddr: no"})", ""},
      {"POST", "/api/neighbors", R"({"MultiAddr":"/ip4/x","Label":"l","extra":1})", 200, R"({"ok":true})",
       "add /ip4/x l"},
      {"GET", "/api/queue", "", 200, "[]", ""},
      {"GET", "/api/users", "", 200, "[]", ""},
      {"GET", "/api/clients", "", 200, "[]", ""},
      {"GET", "/api/logs", "", 200, R"({"lines":[]})", ""},
      {"GET", "/api/neighbors/suggestions", "", 200, R"({"suggestions":[]})", ""},
      {"GET", "/api/neighbors", "", 200, R"({"self":{"peerID":"self","multiaddrs":[]},"neighbors":[]})", ""},
      {"GET", "/api/moderation/bans", "", 200, R"([{"pubkey":"k1","reason":"spam","bannedAt":5}])", ""},
      {"GET", "/api/nope", "", 404, "404 page not found", ""},
      {"GET", "/api/moderation", "", 404, "404 page not found", ""},
  };
  for (const auto& c : cases) {
    deps_.calls.clear();
    Response r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.reply + "\n") << c.method << " " << c.target;
    EXPECT_EQ(deps_.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.method << " " << c.target;
    if (c.reply.starts_with("{") || c.reply.starts_with("[")) {
      EXPECT_EQ(r.content_type, "application/json");
    }
  }
}

TEST_F(AdminHandler, BanKicksTheKeyAndStoreFailuresAreReported) {
  // Stored and kicked under the key text, whatever spelling was typed.
  Response r = Call("POST", "/api/moderation/ban", R"({"Pubkey":")" + kKeyStd + R"(","reason":"<b>spam</b>"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(deps_.calls, (std::vector<std::string>{"ban " + kKey + " <b>spam</b>", "kick " + kKey}));

  deps_.fail = true;
  deps_.calls.clear();
  r = Call("POST", "/api/moderation/ban", R"({"pubkey":")" + kKey + R"("})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"disk on fire\"}\n");
  EXPECT_EQ(deps_.calls, std::vector<std::string>{"ban " + kKey + " "});  // nobody is kicked for a ban not stored
  EXPECT_EQ(Call("GET", "/api/moderation/bans").status, 500);
  EXPECT_EQ(Call("DELETE", "/api/channels/c").status, 500);
  // Lists whose source fails are empty, not errors.
  EXPECT_EQ(Call("GET", "/api/queue").body, "[]\n");
  EXPECT_EQ(Call("GET", "/api/users").body, "[]\n");
}

// /healthz over real stores: the answer follows each environment's state,
// and needs no token.
TEST_F(AdminHandler, HealthNamesEveryClosedStoreWithoutAToken) {
  testing::TempDir dir;
  auto mailbox = kv::Db::Open(dir.Path() + "/messages.db").value();
  auto users = kv::Db::Open(dir.Path() + "/users.db").value();
  deps_.health.AddStore("mailbox", [&] { return mailbox->IsOpen(); });
  deps_.health.AddStore("users", [&] { return users->IsOpen(); });
  bool serving = true;
  deps_.health.Add("websocket listener", "not serving", [&] { return serving; });

  for (const std::string& auth : std::vector<std::string>{"", "Bearer wrong", std::string("Bearer ") + kToken}) {
    Response r = Call("GET", "/healthz", "", auth);
    EXPECT_EQ(r.status, 200) << auth;
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
  mailbox->Close();
  Response r = Call("GET", "/healthz", "", "");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "mailbox store closed");
  users->Close();
  serving = false;
  r = Call("GET", "/healthz?verbose=1", "", "");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "mailbox store closed; users store closed; websocket listener not serving");
  EXPECT_EQ(Call("POST", "/healthz", "", "").status, 405);
}

TEST_F(AdminHandler, MetricsNeedTheTokenAndServeTheExpositionFormat) {
  Response r = Call("GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.content_type, metrics::kContentType);
  EXPECT_EQ(r.body, deps_.MetricsText());
  deps_.calls.clear();
  EXPECT_EQ(Call("POST", "/metrics").status, 405);
  EXPECT_EQ(Call("GET", "/metrics", "", "Bearer wrong").status, 401);
  EXPECT_TRUE(deps_.calls.empty());
}

}  // namespace
}  // namespace kestrune::adminapi
