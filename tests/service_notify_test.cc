// The real node and wake gateway under a service manager's notify socket:
// the test binds the socket, as the manager does, and reads what they send.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "lib/base/test_dir.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// The manager's end of NOTIFY_SOCKET: a bound unix datagram socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)), fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& Path() const { return path_; }

  // The next datagram, or "" when none came within `timeout`.
  std::string Next(std::chrono::milliseconds timeout = 30s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[1024];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // The next datagram that is not a watchdog ping.
  std::string NextState(std::chrono::milliseconds timeout = 30s) {
    for (;;) {
      std::string d = Next(timeout);
      if (d != "WATCHDOG=1") return d;
    }
  }

 private:
  std::string path_;
  int fd_;
};

bool TcpConnects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(ServiceNotify, NodeIsReadyOnlyWithEveryListenerUpAndPingsItsWatchdog) {
  TempDir dir;
  NotifySocket manager(dir / "notify");
  const int port = FreeNodePort();
  const int admin_port = FreeTcpPort();
  ProcessOptions o;
  o.args = {"-admin-addr", "127.0.0.1:" + std::to_string(admin_port)};
  o.env = {{"NOTIFY_SOCKET", manager.Path()},
           {"WATCHDOG_USEC", "200000"},
           {"PORT", std::to_string(port)},
           {"ADMIN_TOKEN", "notify-test-token"}};
  o.unset_env = {"WATCHDOG_PID", "STORAGE_PATH", "STORAGE_GB", "BOOTSTRAP_NODES"};
  o.cwd = dir.Path();
  Process node(NODE_BINARY, o);

  // Nothing before READY: the first datagram is it, and every listener
  // answers the moment it comes.
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=WebSocket API on :" + std::to_string(port));
  EXPECT_TRUE(TcpConnects(port + 1)) << "libp2p host";
  EXPECT_TRUE(TcpConnects(admin_port)) << "admin server";
  WsClient client;
  EXPECT_TRUE(client.Connect(port)) << "WebSocket API";

  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.Next(), "WATCHDOG=1");

  node.Signal(SIGTERM);
  EXPECT_EQ(manager.NextState(), "STOPPING=1");
  EXPECT_EQ(node.Wait(30s), 0);
  if (HasFailure()) {
    for (const auto& l : node.Lines()) std::fprintf(stderr, "node: %s\n", l.c_str());
  }
}

TEST(ServiceNotify, WakegateIsReadyWhenItListensAndStopsAsBefore) {
  TempDir dir;
  NotifySocket manager(dir / "notify");
  const int port = FreeTcpPort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  ProcessOptions o;
  o.args = {"-listen", listen, "-test-adb-bridge", "emulator-5554"};
  o.env = {{"NOTIFY_SOCKET", manager.Path()}};
  o.unset_env = {"WATCHDOG_USEC", "WATCHDOG_PID", "LISTEN_ADDR", "ADMIN_KEY", "ALLOWLIST_PATH"};
  o.cwd = dir.Path();
  Process gate(WAKEGATE_BINARY, o);

  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=listening on " + listen);
  EXPECT_TRUE(TcpConnects(port));
  gate.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  // The signal still ends it the way it did without a manager.
  EXPECT_EQ(gate.Wait(), 128 + SIGTERM);
}

}  // namespace
}  // namespace kestrune::testing
