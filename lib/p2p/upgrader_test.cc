// The upgrade (multistream-select, Noise, multistream-select) on both ends of
// a connected loopback socket pair, and against a scripted peer that turns
// to garbage at each stage.
#include "lib/p2p/upgrader.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "lib/p2p/multistream.h"
#include "lib/p2p/yamux.h"

namespace kestrune::p2p {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Peer {
  PrivateKey key = PrivateKey::GenerateEd25519();
  noise::X25519Keypair static_key = noise::X25519Keypair::Generate();
  PeerId Id() const { return PeerId::FromPublicKey(key.GetPublic().value()); }
  UpgradeParams Params(bool initiator, std::optional<PeerId> expected = std::nullopt) const {
    return UpgradeParams{initiator, &key, &static_key, std::move(expected)};
  }
};

// Two connected loopback sockets.
std::pair<tcp::socket, tcp::socket> SocketPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  tcp::socket b = acceptor.accept();
  return {std::move(a), std::move(b)};
}

// Starts an upgrade of `s`; its result lands in `out`.
void RunUpgrade(asio::io_context& io, tcp::socket& s, const UpgradeParams& params, std::optional<Result<Upgraded>>& out) {
  asio::co_spawn(io, [&]() -> Task<void> { out.emplace(co_await Upgrade(s, params)); }, asio::detached);
}

// Runs `io` until `done` (at most 10 s, so a hang fails the test).
void RunUntil(asio::io_context& io, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
}

TEST(Upgrader, UpgradesBothEndsOfASocketPair) {
  asio::io_context io;
  auto [a, b] = SocketPair(io);
  const Peer dialer, listener;
  std::optional<Result<Upgraded>> ra, rb;
  const auto pa = dialer.Params(true, listener.Id());
  const auto pb = listener.Params(false);
  RunUpgrade(io, a, pa, ra);
  RunUpgrade(io, b, pb, rb);
  RunUntil(io, [&] { return ra && rb; });
  ASSERT_TRUE(ra && rb);
  ASSERT_TRUE(*ra) << ra->error().Text();
  ASSERT_TRUE(*rb) << rb->error().Text();
  EXPECT_EQ((*ra)->remote, listener.Id());
  EXPECT_EQ((*rb)->remote, dialer.Id());
  EXPECT_EQ((*rb)->remote_key, dialer.key.GetPublic().value());
  // The two transports are the two ends of one channel, both ways.
  Bytes wire, plain;
  ASSERT_TRUE((*ra)->transport.Encrypt(AsBytes("to the listener"), wire));
  ASSERT_TRUE((*rb)->transport.Decrypt(wire, plain));
  EXPECT_EQ(AsText(plain), "to the listener");
  wire.clear();
  plain.clear();
  ASSERT_TRUE((*rb)->transport.Encrypt(AsBytes("to the dialer"), wire));
  ASSERT_TRUE((*ra)->transport.Decrypt(wire, plain));
  EXPECT_EQ(AsText(plain), "to the dialer");
}

TEST(Upgrader, DialerExpectingAnotherPeerFails) {
  asio::io_context io;
  auto [a, b] = SocketPair(io);
  const Peer dialer, listener, someone_else;
  std::optional<Result<Upgraded>> ra, rb;
  const auto pa = dialer.Params(true, someone_else.Id());
  const auto pb = listener.Params(false);
  RunUpgrade(io, a, pa, ra);
  RunUpgrade(io, b, pb, rb);
  RunUntil(io, [&] { return ra.has_value(); });
  ASSERT_TRUE(ra);
  ASSERT_FALSE(*ra);
  EXPECT_NE(ra->error().Text().find("peer id mismatch"), std::string::npos) << ra->error().Text();
}

// A dialer driven by hand over a blocking socket, from the codecs.
class ScriptedDialer {
 public:
  ScriptedDialer(tcp::socket& s, PeerId listener) : s_(s), listener_(std::move(listener)) {}

  void Send(ByteView b) {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(b.data(), b.size()), ec);
  }
  Bytes Recv() {
    Bytes buf(65536);
    boost::system::error_code ec;
    const size_t n = s_.read_some(asio::buffer(buf), ec);
    buf.resize(ec ? 0 : n);
    return buf;
  }
  void Finish() {
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
  }
  // multistream-select of `protocol`, through `t` once secured; returns the
  // bytes after the agreement.
  Bytes Select(std::string_view protocol, noise::Transport* t = nullptr) {
    multistream::Dialer d(std::vector<std::string>(1, std::string(protocol)));
    SendMaybeSecure(d.Start(), t);
    for (;;) {
      Bytes in = Recv();
      if (in.empty()) return {};
      if (t != nullptr) {
        Bytes plain;
        if (!t->Decrypt(in, plain)) return {};
        in = std::move(plain);
      }
      Bytes out;
      if (d.Feed(in, out) != multistream::Outcome::kPending) return d.TakeRemaining();
    }
  }
  noise::Transport Handshake() {
    noise::Handshake hs(true, key_, noise::X25519Keypair::Generate(), listener_);
    Bytes in = Select(noise::kProtocolId);
    Send(hs.Start());
    for (;;) {
      Bytes out;
      const auto st = hs.Feed(in, out);
      Send(out);
      if (st != noise::Handshake::State::kPending) return hs.TakeTransport();
      in = Recv();
      if (in.empty()) return {};
    }
  }

 private:
  void SendMaybeSecure(const Bytes& plain, noise::Transport* t) {
    if (t == nullptr) return Send(plain);
    Bytes wire;
    (void)t->Encrypt(plain, wire);
    Send(wire);
  }

  tcp::socket& s_;
  PeerId listener_;
  PrivateKey key_ = PrivateKey::GenerateEd25519();
};

// Whatever stage the peer breaks at, the upgrade ends with an error that
// says what went wrong, and never throws. (The script closes its side when
// done, so an upgrade still waiting for more sees the end of the stream.)
TEST(Upgrader, GarbageAtEachStageFailsTheUpgrade) {
  struct Case {
    const char* name;
    const char* error;  // in the error text
    std::function<void(ScriptedDialer&)> script;
  } cases[] = {
      // 'G' reads as a length of 71; those 71 bytes do not end in a newline.
      {"not multistream", "security negotiation: multistream: message without trailing newline",
       [](ScriptedDialer& d) { d.Send(AsBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(100, 'x'))); }},
      {"only an unknown security protocol", "security negotiation: read",
       [](ScriptedDialer& d) { d.Select("/tls/1.0.0"); }},
      {"a Noise message 1 of 5 bytes", "noise: message 1 too short",
       [](ScriptedDialer& d) {
         d.Select(noise::kProtocolId);
         d.Send(Bytes{0x00, 0x05, 1, 2, 3, 4, 5});
       }},
      {"closes during the handshake", "noise handshake: read",
       [](ScriptedDialer& d) { d.Select(noise::kProtocolId); }},
      {"an unauthenticated frame in the secured channel", "noise: decryption failed",
       [](ScriptedDialer& d) {
         d.Handshake();
         Bytes junk = {0x00, 0x20};
         junk.resize(34, 0x42);
         d.Send(junk);
       }},
      {"only an unknown muxer", "muxer negotiation: read",
       [](ScriptedDialer& d) {
         noise::Transport t = d.Handshake();
         d.Select("/mplex/6.7.0", &t);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [ours, theirs] = SocketPair(io);
    const Peer listener;
    std::optional<Result<Upgraded>> r;
    const auto params = listener.Params(false);
    RunUpgrade(io, ours, params, r);
    ScriptedDialer d(theirs, listener.Id());
    std::thread peer([&] {
      c.script(d);
      d.Finish();
    });
    RunUntil(io, [&] { return r.has_value(); });
    boost::system::error_code ignored;
    ours.close(ignored);  // unblocks a script still waiting for an answer
    peer.join();
    ASSERT_TRUE(r) << "the upgrade did not end";
    ASSERT_FALSE(*r);
    EXPECT_NE(r->error().Text().find(c.error), std::string::npos) << r->error().Text();
  }
}

}  // namespace
}  // namespace kestrune::p2p
