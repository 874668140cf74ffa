#include <chrono>
#include <ostream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cmd/kestrune/args.h"
#include "cmd/kestrune/command.h"
#include "lib/p2p/host.h"
#include "lib/p2p/multiaddr.h"
#include "lib/p2p/ping.h"

namespace kestrune::cli {
namespace {

constexpr std::string_view kPingUsage = "usage: kestrune ping <multiaddr>/p2p/<peer id> [--count N] [--timeout SECONDS]\n";

}  // namespace

int RunPing(std::span<const std::string_view> args, Io& io) {
  std::string_view target;
  int count = 4;
  int timeout_s = 10;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h" || a == "-help") {
      io.out << kPingUsage
             << "Dials the peer with a fresh identity, then runs /ipfs/ping/1.0.0 rounds one\n"
                "second apart and prints each round-trip time. Exits 0 when a round succeeded.\n"
                "  --count N          rounds (default 4)\n"
                "  --timeout SECONDS  limit for the dial and for each round (default 10)\n";
      return kExitOk;
    }
    if ((a == "--count" || a == "-count" || a == "--timeout" || a == "-timeout") && i + 1 < args.size()) {
      const bool is_count = a.ends_with("count");
      if (!ParsePositive(args[++i], is_count ? 1000000 : 3600, is_count ? count : timeout_s)) {
        io.err << "kestrune ping: invalid value \"" << args[i] << "\" for " << a << "\n" << kPingUsage;
        return kExitUsage;
      }
    } else if (!a.starts_with("-") && target.empty()) {
      target = a;
    } else {
      io.err << "kestrune ping: unexpected argument " << a << "\n" << kPingUsage;
      return kExitUsage;
    }
  }
  if (target.empty()) {
    io.err << kPingUsage;
    return kExitUsage;
  }
  auto info = ParsePeerAddr(target);
  if (!info) {
    io.err << "kestrune ping: " << target << ": " << info.error().Text() << "\n";
    return kExitUsage;
  }

  // No listen address: this host only dials.
  p2p::HostConfig config;
  config.threads = 1;
  config.dial_timeout = std::chrono::seconds(timeout_s);
  auto host = p2p::Host::Create(std::move(config));
  if (!host) {
    io.err << "kestrune ping: " << host.error().Text() << "\n";
    return kExitFailure;
  }
  const p2p::Duration timeout = std::chrono::seconds(timeout_s);
  const p2p::PeerId peer = info->id;
  int ok = 0;
  (*host)->RunBlocking([&]() -> p2p::Task<void> {
    auto connected = co_await (*host)->Connect(*info, timeout);
    if (!connected) {
      io.err << "kestrune ping: dial " << target << ": " << connected.error().Text() << "\n";
      co_return;
    }
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int seq = 1; seq <= count; ++seq) {
      if (seq > 1) {
        pause.expires_after(std::chrono::seconds(1));
        (void)co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      auto rtt = co_await p2p::Ping(**host, peer, timeout);
      if (!rtt) {
        io.err << fmt::format("ping {}: seq={} failed: {}\n", peer.ToString(), seq, rtt.error().Text());
        continue;
      }
      ++ok;
      const double ms = std::chrono::duration<double, std::milli>(*rtt).count();
      io.out << fmt::format("pong from {}: seq={} time={:.3f} ms\n", peer.ToString(), seq, ms);
      io.out.flush();
    }
  });
  (void)(*host)->Close();
  return ok > 0 ? kExitOk : kExitFailure;
}

}  // namespace kestrune::cli
