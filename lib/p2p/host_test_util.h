#pragma once

// Test support for the host suites: hosts on loopback with an echo handler,
// a hand-driven raw client, a log capture. Test-only; header-only.

#include <gtest/gtest.h>

#include <poll.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "lib/base/test_wait.h"
#include "lib/log/log.h"
#include "lib/p2p/host.h"
#include "lib/p2p/multistream.h"
#include "lib/p2p/noise.h"

namespace kestrune::p2p::hosttest {

using namespace std::chrono_literals;
namespace asio = boost::asio;

inline constexpr std::string_view kEcho = "/test/echo/1.0.0";

// gtest's ASSERT_* return, which a coroutine cannot.
#define CO_ASSERT(cond)                    \
  do {                                     \
    if (!(cond)) {                         \
      ADD_FAILURE() << "failed: " #cond;   \
      co_return;                           \
    }                                      \
  } while (0)

// Temporaries with destructors inside a co_await expression are destroyed
// twice by GCC 12; tests keep them in named locals.
// Protocol lists built outside coroutine bodies (GCC 12 cannot keep an
// initializer_list's array in a coroutine frame).
template <class... T>
inline std::vector<std::string> P(T... t) {
  return {std::string(t)...};
}

inline std::unique_ptr<Host> NewHost(HostConfig cfg = HostConfig()) {
  cfg.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  auto h = Host::Create(std::move(cfg));
  EXPECT_TRUE(h) << h.error().Text();
  h.value()->SetStreamHandler(std::string(kEcho), [](Stream s) -> Task<void> {
    for (;;) {
      auto r = co_await s.Read();
      if (!r || r->empty()) break;
      if (!co_await s.Write(*r)) co_return;
    }
    (void)co_await s.CloseWrite();
  });
  return std::move(h.value());
}

inline AddrInfo InfoOf(Host& h) { return AddrInfo{h.ID(), h.Addrs()}; }

// Waits up to 5 s for `cond`.
inline bool Eventually(const std::function<bool()>& cond) { return kestrune::testing::WaitFor(cond, 5s); }

// A hand-driven client built from the codecs, to send garbage at each layer.
class RawClient {
 public:
  explicit RawClient(Host& target) : sock_(io_) {
    auto t = target.Addrs().front().Tcp().value();
    sock_.connect({asio::ip::make_address(t.host), t.port});
    target_ = target.ID();
  }
  void Send(ByteView b) { asio::write(sock_, asio::buffer(b.data(), b.size())); }
  // Sends `b` unless the socket accepts nothing for `patience`; false then.
  bool SendUnlessStalled(ByteView b, std::chrono::milliseconds patience) {
    sock_.non_blocking(true);
    while (!b.empty()) {
      boost::system::error_code ec;
      const size_t n = sock_.write_some(asio::buffer(b.data(), b.size()), ec);
      if (ec == asio::error::would_block) {
        pollfd p{sock_.native_handle(), POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(patience.count())) == 0) return false;
        continue;
      }
      if (ec) return false;
      b = b.subspan(n);
    }
    return true;
  }
  Bytes Recv() {
    Bytes buf(65536);
    boost::system::error_code ec;
    size_t n = sock_.read_some(asio::buffer(buf), ec);
    if (ec) return {};
    buf.resize(n);
    return buf;
  }
  // True when the host closes the socket (EOF or reset) within 5 s; what it
  // sends before is discarded.
  bool ClosedByPeer() {
    sock_.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + 5s;
    Bytes buf(65536);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{sock_.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) return false;
      boost::system::error_code ec;
      sock_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
      if (ec && ec != asio::error::would_block) return false;
    }
  }
  Bytes NegotiateRaw(std::string_view proto) {
    multistream::Dialer d(std::vector<std::string>(1, std::string(proto)));
    Send(d.Start());
    for (;;) {
      Bytes out;
      auto o = d.Feed(Recv(), out);
      if (o == multistream::Outcome::kSelected) return d.TakeRemaining();
      EXPECT_EQ(o, multistream::Outcome::kPending);
      if (o != multistream::Outcome::kPending) return {};
    }
  }
  noise::Transport Secure() {
    Bytes rest = NegotiateRaw(noise::kProtocolId);
    noise::Handshake hs(true, id_, noise::X25519Keypair::Generate(), target_);
    Send(hs.Start());
    Bytes in = rest;
    for (;;) {
      Bytes out;
      auto st = hs.Feed(in, out);
      if (!out.empty()) Send(out);
      if (st == noise::Handshake::State::kDone) return hs.TakeTransport();
      EXPECT_EQ(st, noise::Handshake::State::kPending);
      in = Recv();
    }
  }

  PrivateKey id_ = PrivateKey::GenerateEd25519();
  asio::io_context io_;
  asio::ip::tcp::socket sock_;
  PeerId target_;
};

// Collects log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetPrimaryWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() { log::SetPrimaryWriter({}); }
  bool Contains(std::string_view s) const {
    std::lock_guard lock(mu_);
    return text_.find(s) != std::string::npos;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace kestrune::p2p::hosttest
