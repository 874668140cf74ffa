// Starts the real wakegate binary and talks to it as relay nodes and an
// operator do; the token endpoint and the push service are fakes on
// loopback, the device bridge a fake `adb` first on PATH.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/wakegate/test_support.h"
#include "lib/base/test_dir.h"
#include "tests/support/process.h"

namespace kestrune::testing {
namespace {

using wakegate::testing::Exchange;
using wakegate::testing::FakeFcm;
using wakegate::testing::HttpAnswer;
using wakegate::testing::NewNodeKey;
using wakegate::testing::NodeKey;
using wakegate::testing::WakeBody;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void ExpectAnswer(const HttpAnswer& got, int status, std::string_view body) {
  EXPECT_EQ(got.status, status) << got.body;
  EXPECT_EQ(got.body, body);
}

class Wakegate : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, std::string_view content) {
    const std::string path = dir_ / name;
    std::ofstream(path) << content;
    return path;
  }
  std::string AllowlistFile(const std::vector<const NodeKey*>& keys) {
    std::string json = "[";
    for (const NodeKey* key : keys) json += (json.size() > 1 ? ",\"" : "\"") + key->PubText() + "\"";
    return Write("allowlist.json", json + "]");
  }
  // A fake adb that appends its arguments, one line per run, to "adb-calls"
  // and fails while a file "adb-fail" exists.
  std::string FakeAdbDir() {
    const std::string bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    const std::string script = bin + "/adb";
    std::ofstream(script) << fmt::format(
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '{0}/adb-calls'; done\necho >> '{0}/adb-calls'\n"
        "test ! -e '{0}/adb-fail'\n",
        dir_.Path());
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return bin;
  }
  ProcessOptions Opts(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    o.unset_env = {"LISTEN_ADDR",    "FCM_PROJECT_ID", "FCM_SERVICE_ACCOUNT", "FCM_ENDPOINT",
                   "ALLOWLIST_PATH", "ADMIN_KEY",      "RATE_LIMIT_PER_TOKEN"};
    o.cwd = dir_.Path();
    return o;
  }
  std::unique_ptr<Process> Start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    auto p = std::make_unique<Process>(WAKEGATE_BINARY, Opts(std::move(args), std::move(env)));
    EXPECT_TRUE(p->WaitForLine(fmt::format("wakegate listening on {}", Listen())));
    return p;
  }
  std::string Listen() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string PathWith(const std::string& bin) const { return bin + ":" + std::getenv("PATH"); }
  HttpAnswer Wake(std::string body) { return Exchange(port_, "POST", "/wake", std::move(body)); }

  TempDir dir_;
  const uint16_t port_ = static_cast<uint16_t>(FreeTcpPort());
};

TEST_F(Wakegate, SignedWakeBecomesOnePushMessage) {
  FakeFcm fcm("wake-e2e");
  fcm.AnswerFor("dead-token", 404, R"({"error":{"code":404,"status":"NOT_FOUND"}})");
  fcm.AnswerFor("flaky-token", 503, "");
  const NodeKey node = NewNodeKey(), stranger = NewNodeKey();
  auto gw = Start({"-listen", Listen(), "-fcm-project-id=wake-e2e", "--fcm-service-account",
                   Write("account.json", fcm.ServiceAccountJson()), "--allowlist=" + AllowlistFile({&node}),
                   "-fcm-endpoint", fcm.BaseUrl()});

  ExpectAnswer(Wake(WakeBody(node, "device-token-1", Now())), 202, "");
  EXPECT_EQ(fcm.Messages(), std::vector<std::string>{R"({"message":{"android":{"priority":"HIGH","ttl":"600s"},)"
                                                     R"("data":{"type":"wake"},"token":"device-token-1"}})"});
  ExpectAnswer(Wake(WakeBody(node, "dead-token", Now())), 410, "token invalid\n");
  ExpectAnswer(Wake(WakeBody(node, "flaky-token", Now())), 502, "fcm error\n");
  ExpectAnswer(Wake(WakeBody(stranger, "device-token-1", Now())), 401, "unauthorized relay\n");
  ExpectAnswer(Exchange(port_, "GET", "/healthz"), 200, R"({"ok":true})");
  EXPECT_EQ(fcm.Messages().size(), 3u);
  EXPECT_EQ(fcm.TokenFetches(), 1);
  EXPECT_EQ(fcm.Problems(), std::vector<std::string>{});

  // Neither the access token nor the key reach the log.
  for (const auto& line : gw->Lines()) {
    EXPECT_EQ(line.find("ya29."), std::string::npos) << line;
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
  }
}

TEST_F(Wakegate, AdbBridgeStartsTheAppInsteadOfAPush) {
  const NodeKey node = NewNodeKey();
  // The serial reaches adb as one argument, never through a shell.
  const std::string serial = "emu-1 $(touch pwned)";
  const std::string bin = FakeAdbDir();
  auto gw = Start({"-test-adb-bridge", serial, "-listen", Listen(), "-allowlist", AllowlistFile({&node})},
                  {{"PATH", PathWith(bin)}});
  EXPECT_TRUE(gw->WaitForLine("test-adb-bridge enabled, target device=" + serial, std::chrono::seconds(1)));

  ExpectAnswer(Wake(WakeBody(node, "tok-1", Now())), 202, "");
  EXPECT_TRUE(gw->WaitForLine("test-bridge: waking device " + serial + " for token tok-1"));
  EXPECT_EQ(ReadText(dir_ / "adb-calls"), "-s|" + serial + "|shell|am|start|-n|com.kestrune.app/.MainActivity|\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));

  // adb exiting non-zero, and adb missing, are push failures.
  Write("adb-fail", "");
  ExpectAnswer(Wake(WakeBody(node, "tok-2", Now())), 502, "fcm error\n");
  std::filesystem::remove(bin + "/adb");
  ExpectAnswer(Wake(WakeBody(node, "tok-3", Now())), 502, "fcm error\n");
}

TEST_F(Wakegate, SettingsFromTheEnvironment) {
  const NodeKey node = NewNodeKey(), added = NewNodeKey();
  const std::string bin = FakeAdbDir();
  std::map<std::string, std::string> env = {{"PATH", PathWith(bin)},
                                            {"LISTEN_ADDR", Listen()},
                                            {"ALLOWLIST_PATH", AllowlistFile({&node})},
                                            {"ADMIN_KEY", "op-secret"},
                                            {"RATE_LIMIT_PER_TOKEN", "1"}};
  {
    auto gw = Start({"-test-adb-bridge", "dev"}, env);
    ExpectAnswer(Wake(WakeBody(node, "t", Now())), 202, "");
    ExpectAnswer(Wake(WakeBody(node, "t", Now())), 429, "rate limited\n");
    ExpectAnswer(Wake(WakeBody(added, "t", Now())), 401, "unauthorized relay\n");
    const std::string change = fmt::format(R"({{"add":["{}"]}})", added.PubText());
    ExpectAnswer(Exchange(port_, "POST", "/admin/allowlist", change, {{"X-Admin-Key", "wrong"}}), 401,
                 "unauthorized\n");
    ExpectAnswer(Exchange(port_, "POST", "/admin/allowlist", change, {{"X-Admin-Key", "op-secret"}}), 204, "");
    ExpectAnswer(Wake(WakeBody(added, "t", Now())), 202, "");
    gw->Stop();
    for (const auto& line : gw->Lines()) EXPECT_EQ(line.find("op-secret"), std::string::npos) << line;
  }
  // A limit that is not a decimal number leaves the default of six.
  env["RATE_LIMIT_PER_TOKEN"] = "six";
  env.erase("ADMIN_KEY");
  auto gw = Start({"-test-adb-bridge", "dev"}, env);
  for (int i = 0; i < 6; ++i) ExpectAnswer(Wake(WakeBody(node, "t", Now())), 202, "");
  ExpectAnswer(Wake(WakeBody(node, "t", Now())), 429, "rate limited\n");
  ExpectAnswer(Exchange(port_, "POST", "/admin/allowlist", "{}", {{"X-Admin-Key", "op-secret"}}), 401,
               "admin disabled\n");
}

TEST_F(Wakegate, StartupFailuresAndUsage) {
  FakeFcm fcm;
  const std::string account = Write("account.json", fcm.ServiceAccountJson());
  const std::string bad_allowlist = Write("bad-allowlist.json", R"({"keys":["a"]})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string stderr_has;
  };
  const Case cases[] = {
      {"no project id", {"-fcm-service-account", account}, 1, "init fcm: fcm: empty project id"},
      {"no account file",
       {"-fcm-project-id", "p", "-fcm-service-account", dir_ / "missing.json"},
       1,
       "init fcm: read service account: open "},
      {"plain http push endpoint",
       {"-fcm-project-id", "p", "-fcm-service-account", account, "-fcm-endpoint", "http://fcm.example"},
       1,
       "init fcm: fcm endpoint http://fcm.example: https required"},
      {"allowlist not an array", {"-test-adb-bridge", "d", "-allowlist", bad_allowlist}, 1, "load allowlist: "},
      {"allowlist missing", {"-test-adb-bridge", "d", "-allowlist", dir_ / "none.json"}, 1, "load allowlist: open "},
      {"listen without a port", {"-test-adb-bridge", "d", "-listen", "127.0.0.1"}, 1, "listen tcp 127.0.0.1: "},
      {"help", {"-h"}, 0, R"(HTTP listen address (default ":8080"))"},
      {"help lists limits", {"--help"}, 0, "max wake requests per minute per (relay_pubkey,token) (default 6)"},
      {"unknown flag", {"-nope"}, 2, "flag provided but not defined: -nope"},
      {"limit not a number", {"-rate-limit-per-token", "x"}, 2, R"(invalid value "x" for flag -rate-limit-per-token)"},
      {"flag without a value", {"-listen"}, 2, "flag needs an argument: -listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(WAKEGATE_BINARY, Opts(c.args, {{"ADMIN_KEY", "op-secret"}}));
    EXPECT_EQ(p.Wait(), c.code);
    bool found = false;
    for (const auto& line : p.Lines()) {
      found = found || line.find(c.stderr_has) != std::string::npos;
      EXPECT_EQ(line.find("op-secret"), std::string::npos) << line;
    }
    EXPECT_TRUE(found) << ::testing::PrintToString(p.Lines());
  }
}

}  // namespace
}  // namespace kestrune::testing
