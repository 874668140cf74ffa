// wakegate: turns signed wake requests from relay nodes into push messages.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "cmd/wakegate/allowlist.h"
#include "cmd/wakegate/fcm.h"
#include "cmd/wakegate/server.h"
#include "cmd/wakegate/settings.h"
#include "cmd/wakegate/test_bridge.h"
#include "lib/base/clock.h"
#include "lib/log/log.h"
#include "lib/sdnotify/notify.h"
#include "lib/sdnotify/watchdog.h"

namespace kestrune::wakegate {
namespace {

namespace asio = boost::asio;

int Fatal(std::string_view message) {
  log::Line(message);
  log::Flush();
  return 1;
}

// The connection cap, lowered when the open-file limit (raised to its hard
// limit first) could not hold it: each connection may hold a second
// descriptor while its push goes out, and a few are the process's own.
size_t ConnectionCap(int64_t wanted) {
  constexpr rlim_t kReserve = 64;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return static_cast<size_t>(wanted);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
    (void)getrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur == RLIM_INFINITY) return static_cast<size_t>(wanted);
  const rlim_t room = rl.rlim_cur > 2 * kReserve ? (rl.rlim_cur - kReserve) / 2 : kReserve / 2;
  if (static_cast<rlim_t>(wanted) <= room) return static_cast<size_t>(wanted);
  log::Printf("wakegate: connection cap lowered to {} by the open-file limit {}", room, rl.rlim_cur);
  return static_cast<size_t>(room);
}

int Run(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "wakegate";
  const Settings defaults = FromEnvironment();
  Settings settings = defaults;
  std::string error;
  const auto args =
      argc > 1 ? std::span<char* const>(argv + 1, static_cast<size_t>(argc - 1)) : std::span<char* const>();
  switch (ParseFlags(args, settings, error)) {
    case Parsed::kHelp:
      std::fputs(Usage(program, defaults).c_str(), stderr);
      return 0;
    case Parsed::kBadUsage:
      std::fprintf(stderr, "%s\n%s", error.c_str(), Usage(program, defaults).c_str());
      return 2;
    case Parsed::kRun:
      break;
  }
  if (const std::string invalid = Invalid(settings); !invalid.empty()) {
    std::fprintf(stderr, "%s\n%s", invalid.c_str(), Usage(program, defaults).c_str());
    return 2;
  }

  const Clock& clock = SystemClock::Instance();
  asio::io_context io;
  // Blocking work (the test bridge's adb runs) stays off the network threads.
  // Declared after the io_context so that it is destroyed first.
  asio::thread_pool blocking(1);

  std::unique_ptr<FcmClient> sender;
  if (!settings.test_adb_bridge.empty()) {
    log::Printf("test-adb-bridge enabled, target device={}", settings.test_adb_bridge);
    sender = std::make_unique<AdbBridge>(settings.test_adb_bridge, blocking);
  } else {
    FcmSettings fcm{settings.fcm_project_id, settings.fcm_service_account, settings.fcm_endpoint};
    auto client = FcmHttpClient::Create(fcm, clock);
    if (!client) return Fatal(fmt::format("init fcm: {}", client.error().Text()));
    sender = std::move(*client);
  }

  Allowlist allowlist;
  if (!settings.allowlist.empty()) {
    if (auto st = LoadAllowlistFile(settings.allowlist, allowlist); !st) {
      return Fatal(fmt::format("load allowlist: {}", st.error().Text()));
    }
  }
  Limiter limiter(settings.rate_limit_per_token, clock);
  Handler handler(allowlist, limiter, *sender, clock, settings.admin_key);
  const ServerLimits server_limits{ConnectionCap(settings.max_conns), std::chrono::seconds(settings.header_timeout_sec),
                                   std::chrono::seconds(settings.body_timeout_sec),
                                   std::chrono::seconds(settings.idle_timeout_sec)};
  HttpServer server(io, handler, server_limits);
  if (auto st = server.Listen(settings.listen); !st) return Fatal(st.error().Text());
  log::Printf("wakegate listening on {}", settings.listen);

  std::optional<Error> failure;
  server.Serve([&](Error e) {
    failure = std::move(e);
    io.stop();
  });

  // Under a service manager: it learns that the listener serves, and that a
  // termination signal began the stop, which the signal then carries out
  // as it always did (default action, same exit status).
  sdnotify::Notifier notifier;
  if (auto opened = sdnotify::Notifier::FromEnvironment(); !opened) {
    log::Printf("service notification disabled: {}", opened.error().Text());
  } else {
    notifier = std::move(*opened);
  }
  std::optional<asio::signal_set> signals;
  if (notifier.Enabled()) {
    signals.emplace(io, SIGINT, SIGTERM);
    signals->async_wait([&notifier](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      (void)notifier.Send("STOPPING=1");
      std::signal(sig, SIG_DFL);
      std::raise(sig);
    });
  }
  if (auto st = notifier.Send("READY=1\nSTATUS=listening on " + settings.listen); !st) {
    log::Printf("{}", st.error().Text());
  }
  sdnotify::Watchdog watchdog(io, notifier);
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return Fatal(failure ? failure->Text() : "wakegate: server stopped");
}

}  // namespace
}  // namespace kestrune::wakegate

int main(int argc, char** argv) { return kestrune::wakegate::Run(argc, argv); }
