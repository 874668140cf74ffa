// Starts the real wakegate binary and talks to it as relay nodes and an
// operator do; the token endpoint and the push service are fakes on
// loopback, the device bridge a fake `adb` first on PATH.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/wakegate/test_support.h"
#include "lib/base/test_dir.h"
#include "lib/base/test_wait.h"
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

// A client connection the test drives a byte at a time.
class RawConn {
 public:
  explicit RawConn(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Send(std::string_view data) {
    return connected_ && send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // What the server sent until it closed the connection; nullopt while it
  // is still open after `limit`.
  std::optional<std::string> UntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() < 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return received_;
      received_.append(buf, static_cast<size_t>(n));
    }
  }
  bool StillOpen() { return !UntilClosed(std::chrono::milliseconds(0)); }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

// Headers and the first byte of a 100-byte body, then nothing.
constexpr std::string_view kSlowBody = "POST /wake HTTP/1.1\r\nHost: g\r\nContent-Length: 100\r\n\r\n{";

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
    o.unset_env = {"LISTEN_ADDR",        "FCM_PROJECT_ID",   "FCM_SERVICE_ACCOUNT",  "FCM_ENDPOINT",
                   "ALLOWLIST_PATH",     "ADMIN_KEY",        "RATE_LIMIT_PER_TOKEN", "MAX_CONNS",
                   "HEADER_TIMEOUT_SEC", "BODY_TIMEOUT_SEC", "IDLE_TIMEOUT_SEC"};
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

// Clients that send their requests slowly, or nothing at all, are cut off
// at their deadlines, and beyond the connection cap new connections are
// told 503 at once instead of queueing, so the gateway always recovers.
TEST_F(Wakegate, SlowClientsAreCutOffAndConnectionsBeyondTheCapAreRefused) {
  auto gw = Start({"-test-adb-bridge", "dev", "-listen", Listen(), "-max-conns", "8", "-header-timeout-sec", "3",
                   "-body-timeout-sec", "4", "-idle-timeout-sec", "3"});
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(slow.back()->Send(kSlowBody));
  }
  auto slow_headers = std::make_unique<RawConn>(port_);
  ASSERT_TRUE(slow_headers->Send("POST /wake HTTP/1.1\r\nHost"));
  auto idle = std::make_unique<RawConn>(port_);
  ASSERT_TRUE(idle->Send("GET /healthz HTTP/1.1\r\nHost: g\r\n\r\n"));  // kept alive, then silent

  // Eight held: a ninth is refused, and says so; a probe is still told
  // that the gateway lives.
  for (auto* c : {slow[0].get(), slow_headers.get(), idle.get()}) EXPECT_TRUE(c->StillOpen());
  const HttpAnswer refused = Wake("{}");
  ExpectAnswer(refused, 503, "too many connections\n");
  ExpectAnswer(Exchange(port_, "GET", "/healthz"), 200, R"({"ok":true})");

  // Each is closed unanswered at its deadline (the idle one after its one
  // answer), and then the gateway serves again.
  for (auto& c : slow) EXPECT_EQ(c->UntilClosed(), "");
  EXPECT_EQ(slow_headers->UntilClosed(), "");
  const auto idle_got = idle->UntilClosed();
  ASSERT_TRUE(idle_got);
  EXPECT_TRUE(idle_got->starts_with("HTTP/1.1 200 OK")) << *idle_got;
  EXPECT_TRUE(idle_got->ends_with(R"({"ok":true})")) << *idle_got;
  ExpectAnswer(Exchange(port_, "GET", "/healthz"), 200, R"({"ok":true})");
}

// Hundreds of connections that sent their headers and one byte of body
// held the gateway until /healthz timed out: now they hold only their own
// places, and lose them at the body deadline.
TEST_F(Wakegate, ManySlowBodiesLeaveTheGatewayServing) {
  FakeFcm fcm;
  const NodeKey node = NewNodeKey();
  auto gw = Start({"-listen", Listen(), "-fcm-project-id", fcm.ProjectId(), "-fcm-service-account",
                   Write("account.json", fcm.ServiceAccountJson()), "-allowlist", AllowlistFile({&node}),
                   "-fcm-endpoint", fcm.BaseUrl(), "-body-timeout-sec", "3"});
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 295; ++i) {
    slow.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(slow.back()->Send(kSlowBody)) << i;
  }
  ExpectAnswer(Exchange(port_, "GET", "/healthz"), 200, R"({"ok":true})");
  ExpectAnswer(Wake(WakeBody(node, "device-token", Now())), 202, "");
  EXPECT_TRUE(slow.back()->StillOpen());
  for (auto& c : slow) EXPECT_EQ(c->UntilClosed(), "");
  EXPECT_EQ(fcm.Messages().size(), 1u);
}

// The same flood where the open-file limit is small (here 256 descriptors,
// fewer than the flood's connections): the cap shrinks to fit at start,
// and what comes beyond it is turned away rather than left waiting for a
// descriptor that never frees, so probes are answered throughout.
TEST_F(Wakegate, UnderASmallOpenFileLimitTheCapShrinksToFit) {
  Process gw("/usr/bin/prlimit", Opts({"--nofile=256:256", WAKEGATE_BINARY, "-test-adb-bridge", "dev", "-listen",
                                       Listen(), "-body-timeout-sec", "5"}));
  EXPECT_TRUE(gw.WaitForLine("wakegate: connection cap lowered to 96 by the open-file limit 256"));
  ASSERT_TRUE(gw.WaitForLine("wakegate listening on"));
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 295; ++i) {
    slow.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(slow.back()->Send(kSlowBody)) << i;
  }
  // Those turned away at once leave room for a probe within a second.
  EXPECT_TRUE(WaitFor([&] { return Exchange(port_, "GET", "/healthz").status == 200; }, std::chrono::seconds(10)));
  EXPECT_TRUE(slow.front()->StillOpen());
  size_t unanswered = 0, refused = 0;
  for (auto& c : slow) {
    const auto got = c->UntilClosed();
    ASSERT_TRUE(got);
    unanswered += got->empty();
    refused += got->starts_with("HTTP/1.1 503");
  }
  EXPECT_EQ(unanswered + refused, slow.size());
  EXPECT_GE(unanswered, 96u);  // the held ones among them
  ExpectAnswer(Exchange(port_, "GET", "/healthz"), 200, R"({"ok":true})");
  EXPECT_TRUE(gw.Running());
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
      {"no connections", {"-max-conns", "0"}, 2, "invalid value 0 for flag -max-conns: must be from 1 to 1048576"},
      {"no time for a body", {"-body-timeout-sec=-1"}, 2, "invalid value -1 for flag -body-timeout-sec"},
      {"help lists the deadlines", {"-h"}, 0, "seconds to read a request's headers (default 10)"},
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
