#include "lib/sdnotify/notify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "lib/base/test_dir.h"
#include "lib/sdnotify/watchdog.h"

namespace kestrune::sdnotify {
namespace {

using namespace std::chrono_literals;

TEST(SocketPathBytes, TakesAbsolutePathsAndAbstractNamesOnly) {
  const std::string long_path = "/" + std::string(sizeof(sockaddr_un::sun_path), 'a');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/run/systemd/notify", "/run/systemd/notify"},
      {"@notify-42", std::string("\0notify-42", 10)},
      {"", std::nullopt},
      {"relative/notify", std::nullopt},
      {"@", std::nullopt},
      {long_path, std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = SocketPathBytes(in);
    if (want) {
      ASSERT_TRUE(got) << in;
      EXPECT_EQ(*got, *want) << in;
    } else {
      EXPECT_FALSE(got) << in;
    }
  }
}

TEST(WatchdogInterval, IsHalfTheLimitForThisProcessOnly) {
  using Us = std::chrono::microseconds;
  struct Case {
    std::optional<std::string_view> usec, pid;
    std::optional<Us> want;
  };
  const Case cases[] = {
      {"30000000", std::nullopt, Us(15000000)},
      {"30000000", "77", Us(15000000)},
      {"30000000", "78", std::nullopt},  // meant for another process
      {"30000000", "x", std::nullopt},
      {"1", std::nullopt, Us(1)},
      {"0", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"10s", std::nullopt, std::nullopt},
      {std::nullopt, "77", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WatchdogInterval(c.usec, c.pid, 77), c.want) << c.usec.value_or("-") << " " << c.pid.value_or("-");
  }
}

// The manager's end: a bound unix datagram socket.
class Receiver {
 public:
  explicit Receiver(const std::string& path_bytes) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_bytes.data(), path_bytes.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_bytes.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  ~Receiver() { ::close(fd_); }
  // The next datagram, or nullopt when none came within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
};

TEST(Notifier, SendsEachStateAsOneDatagramToPathOrAbstractName) {
  testing::TempDir dir;
  const std::string path = dir / "notify";
  const std::string abstract = "@kestrune-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    Receiver manager(*SocketPathBytes(name));
    auto n = Notifier::Open(name);
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->Enabled());
    ASSERT_TRUE(n->Send("READY=1\nSTATUS=serving"));
    ASSERT_TRUE(n->Send("STOPPING=1"));
    EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=serving");
    EXPECT_EQ(manager.Next(), "STOPPING=1");
  }
}

TEST(Notifier, DisabledSendsNothingAndAGoneManagerIsAnError) {
  Notifier off;
  EXPECT_FALSE(off.Enabled());
  EXPECT_TRUE(off.Send("READY=1"));
  EXPECT_FALSE(off.Watchdog());

  testing::TempDir dir;
  auto gone = Notifier::Open(dir / "nobody-listens", 1s);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->Send("READY=1"));
  EXPECT_FALSE(Notifier::Open("relative"));
}

TEST(Watchdog, PingsOnlyWhileTheEventLoopRunsHandlers) {
  testing::TempDir dir;
  Receiver manager(dir / "notify");
  auto n = Notifier::Open(dir / "notify", std::chrono::milliseconds(5));
  ASSERT_TRUE(n);
  boost::asio::io_context io;
  Watchdog watchdog(io, *n);
  EXPECT_EQ(manager.Next(), "WATCHDOG=1");  // at once, before the loop runs
  std::thread loop([&io] { io.run(); });
  EXPECT_EQ(manager.Next(), "WATCHDOG=1");
  EXPECT_EQ(manager.Next(), "WATCHDOG=1");

  // The loop's only thread stuck in a handler: no ping may come, however
  // long the timer has been due.
  std::promise<void> entered, release;
  boost::asio::post(io, [&] {
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  while (manager.Next(0ms)) {
  }
  EXPECT_EQ(manager.Next(200ms), std::nullopt);
  release.set_value();
  EXPECT_EQ(manager.Next(), "WATCHDOG=1");
  io.stop();
  loop.join();
}

}  // namespace
}  // namespace kestrune::sdnotify
