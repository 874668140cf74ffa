// Two or three hosts in one process over loopback.
#include "lib/p2p/host.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "lib/log/log.h"
#include "lib/p2p/multistream.h"
#include "lib/p2p/noise.h"
#include "lib/p2p/ping.h"
#include "lib/p2p/test_keys.h"
#include "lib/p2p/yamux.h"

namespace kestrune::p2p {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
constexpr std::string_view kEcho = "/test/echo/1.0.0";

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
std::vector<std::string> P(T... t) {
  return {std::string(t)...};
}

std::unique_ptr<Host> NewHost(HostConfig cfg = HostConfig()) {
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

AddrInfo InfoOf(Host& h) { return AddrInfo{h.ID(), h.Addrs()}; }

// Waits up to 5 s for `cond`.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(Host, EchoIdentifyPingAndConnectionReuse) {
  auto a = NewHost(), b = NewHost();
  a->RunBlocking([&]() -> Task<void> {
    auto st = co_await a->Connect(InfoOf(*b), 5s);
    CO_ASSERT(st);
    for (int round = 0; round < 3; ++round) {
      auto s = co_await a->NewStream(b->ID(), P("/nope/1", kEcho), 5s);
      CO_ASSERT(s);
      EXPECT_EQ(s->Protocol(), kEcho);
      EXPECT_EQ(s->RemotePeer(), b->ID());
      CO_ASSERT(co_await s->Write(AsBytes("hello")));
      CO_ASSERT(co_await s->CloseWrite());
      auto all = co_await s->ReadAll(100);
      CO_ASSERT(all);
      EXPECT_EQ(AsText(*all), "hello");
    }
    auto rtt = co_await Ping(*a, b->ID(), 5s);
    CO_ASSERT(rtt);
    auto none = co_await a->NewStream(b->ID(), P("/missing/1.0.0"), 5s);
    EXPECT_TRUE(!none && none.error() == kErrProtocolNotSupported);
  });
  EXPECT_EQ(a->ConnectionCount(), 1u);  // every stream reused the one connection
  EXPECT_EQ(a->PeerCount(), 1u);
  // Identify ran both ways: each knows the other's protocols and key.
  ASSERT_TRUE(Eventually([&] { return !a->Peerstore().Protocols(b->ID()).empty(); }));
  auto protos = a->Peerstore().Protocols(b->ID());
  EXPECT_NE(std::find(protos.begin(), protos.end(), std::string(kEcho)), protos.end());
  EXPECT_EQ(a->Peerstore().AgentVersion(b->ID()), "kestrune/0.1.0");
  EXPECT_EQ(a->Peerstore().Addrs(b->ID()).front(), b->Addrs().front());
  ASSERT_TRUE(Eventually([&] { return b->IsConnected(a->ID()); }));

  // A protocol added later reaches the peer by identify push.
  b->SetStreamHandler("/late/1.0.0", [](Stream) -> Task<void> { co_return; });
  EXPECT_TRUE(Eventually([&] {
    auto p = a->Peerstore().Protocols(b->ID());
    return std::find(p.begin(), p.end(), "/late/1.0.0") != p.end();
  }));
  ASSERT_TRUE(b->Close());
  EXPECT_TRUE(Eventually([&] { return a->PeerCount() == 0; }));
}

TEST(Host, ManyConcurrentStreamsAndFlowControl) {
  auto a = NewHost(), b = NewHost();
  std::atomic<int> ok{0};
  a->RunBlocking([&]() -> Task<void> {
    CO_ASSERT(co_await a->Connect(InfoOf(*b), 5s));
    co_return;
  });
  constexpr int kStreams = 100;
  std::atomic<int> finished{0};
  for (int i = 0; i < kStreams; ++i) {
    a->Spawn([&, i]() -> Task<void> {
      auto s = co_await a->NewStream(b->ID(), P(kEcho), 10s);
      if (s) {
        // 300 KiB each: more than one window, so every stream waits for updates.
        auto data = std::make_shared<Bytes>(300 * 1024, static_cast<uint8_t>(i));
        s->SetDeadline(20s);
        a->Spawn([stream = *s, data]() mutable -> Task<void> {
          if (co_await stream.Write(*data)) (void)co_await stream.CloseWrite();
        });
        auto all = co_await s->ReadAll(data->size() + 1);
        if (all && *all == *data) ok++;
      }
      finished++;
    });
  }
  // Bounded: each stream has a 20 s deadline.
  for (int i = 0; i < 5 && finished != kStreams; ++i) Eventually([&] { return finished == kStreams; });
  ASSERT_EQ(finished, kStreams);
  EXPECT_EQ(ok, kStreams);
  EXPECT_EQ(a->ConnectionCount(), 1u);
}

TEST(Host, DeadlinesAndTimeouts) {
  auto a = NewHost(), b = NewHost();
  b->SetStreamHandler("/silent/1.0.0", [](Stream s) -> Task<void> {
    // Holds the stream open without writing until the peer gives up.
    (void)co_await s.ReadAll(1 << 20);
  });
  a->RunBlocking([&]() -> Task<void> {
    CO_ASSERT(co_await a->Connect(InfoOf(*b), 5s));
    auto s = co_await a->NewStream(b->ID(), P("/silent/1.0.0"), 5s);
    CO_ASSERT(s);
    s->SetReadDeadline(100ms);
    auto r = co_await s->Read();
    EXPECT_TRUE(!r && r.error() == kErrTimeout);
    // A dial to a peer nobody knows fails at once; one to a dead port in time.
    auto unknown = PeerId::FromPublicKey(PrivateKey::GenerateEd25519().GetPublic().value());
    AddrInfo nowhere{unknown, {}};
    auto st = co_await a->Connect(nowhere, 1s);
    EXPECT_TRUE(!st && st.error() == kErrNoAddresses);
    std::vector<Multiaddr> dead_port(1, Multiaddr::Parse("/ip4/127.0.0.1/tcp/1").value());
    AddrInfo dead_info{unknown, dead_port};
    auto dead = co_await a->Connect(dead_info, 2s);
    EXPECT_FALSE(dead);
    // Dialling the right address with the wrong expected peer ID fails Noise.
    AddrInfo wrong_info{unknown, b->Addrs()};
    auto wrong = co_await a->Connect(wrong_info, 2s);
    EXPECT_FALSE(wrong);
  });
}

// A host runs with an identity of any libp2p key type: it signs its Noise
// handshake payload with it, whether it dials or is dialled.
TEST(Host, IdentityOfEveryKeyTypeCompletesTheHandshake) {
  auto dialer = NewHost(), listener = NewHost();
  for (const auto& k : testing::kTestKeys) {
    SCOPED_TRACE(k.name);
    HostConfig cfg;
    cfg.identity = PrivateKey::Unmarshal(HexDecode(k.private_hex).value()).value();
    cfg.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    auto created = Host::Create(std::move(cfg));
    ASSERT_TRUE(created) << created.error().Text();
    auto& h = **created;
    EXPECT_EQ(h.ID().ToString(), k.peer_id);
    int pongs = 0;
    dialer->RunBlocking([&]() -> Task<void> {
      CO_ASSERT(co_await dialer->Connect(InfoOf(h), 5s));
      if (co_await Ping(*dialer, h.ID(), 5s)) ++pongs;
    });
    h.RunBlocking([&]() -> Task<void> {
      CO_ASSERT(co_await h.Connect(InfoOf(*listener), 5s));
      if (co_await Ping(h, listener->ID(), 5s)) ++pongs;
    });
    EXPECT_EQ(pongs, 2);
    auto key = dialer->Peerstore().GetPublicKey(h.ID());
    ASSERT_TRUE(key);
    EXPECT_EQ(HexEncode(key->Marshal()), k.public_hex);
  }
}

// The host cleans its peer store up periodically: a peer that disconnected
// and whose addresses expired is forgotten, key and protocols included; a
// connected one stays.
TEST(Host, PeerStoreCleanupForgetsPeersThatLeft) {
  ManualClock clock;
  HostConfig cfg;
  cfg.clock = &clock;
  cfg.peerstore_cleanup_interval = 20ms;
  auto a = NewHost(std::move(cfg));
  auto gone = NewHost(), staying = NewHost();
  a->RunBlocking([&]() -> Task<void> {
    CO_ASSERT(co_await a->Connect(InfoOf(*gone), 5s));
    CO_ASSERT(co_await a->Connect(InfoOf(*staying), 5s));
  });
  ASSERT_TRUE(Eventually([&] {
    return !a->Peerstore().Protocols(gone->ID()).empty() && !a->Peerstore().Protocols(staying->ID()).empty();
  }));
  ASSERT_TRUE(gone->Close());
  ASSERT_TRUE(Eventually([&] { return !a->IsConnected(gone->ID()); }));
  clock.Advance(kRecentlyConnectedAddrTtl + 1s);
  EXPECT_TRUE(Eventually([&] { return a->Peerstore().Protocols(gone->ID()).empty(); }));
  const auto known = a->Peerstore().Peers();
  EXPECT_EQ(std::count(known.begin(), known.end(), gone->ID()), 0);
  EXPECT_FALSE(a->Peerstore().Protocols(staying->ID()).empty());
}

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

TEST(Host, GarbageAtEachLayerClosesOnlyThatConnection) {
  auto a = NewHost(), b = NewHost();
  a->RunBlocking([&]() -> Task<void> { CO_ASSERT(co_await a->Connect(InfoOf(*b), 5s)); });
  auto still_fine = [&] {
    bool ok = false;
    a->RunBlocking([&]() -> Task<void> {
      auto r = co_await Ping(*a, b->ID(), 5s);
      ok = r.has_value();
    });
    return ok && a->ConnectionCount() == 1;
  };

  {  // multistream: not a length-prefixed message
    RawClient c(*b);
    c.Send(AsBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(100, 'x')));
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {  // Noise: a frame that is not a valid message 1
    RawClient c(*b);
    c.NegotiateRaw(noise::kProtocolId);
    c.Send(Bytes{0x00, 0x05, 1, 2, 3, 4, 5});
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {  // Noise transport: a frame that fails authentication
    RawClient c(*b);
    c.Secure();
    Bytes junk = {0x00, 0x20};
    junk.resize(34, 0x42);
    c.Send(junk);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {  // yamux: an unknown frame type inside a good Noise channel
    RawClient c(*b);
    noise::Transport t = c.Secure();
    Bytes plain;
    multistream::AppendMessage(plain, multistream::kProtocolId);
    multistream::AppendMessage(plain, yamux::kProtocolId);
    plain.insert(plain.end(), {0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    Bytes wire;
    ASSERT_TRUE(t.Encrypt(plain, wire));
    c.Send(wire);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {  // yamux: a data frame announcing 1 MiB on a new stream, past its 256 KiB
     // window: refused on its header, the body never comes
    RawClient c(*b);
    noise::Transport t = c.Secure();
    Bytes plain;
    multistream::AppendMessage(plain, multistream::kProtocolId);
    multistream::AppendMessage(plain, yamux::kProtocolId);
    yamux::AppendHeader(plain, yamux::Header{0, yamux::FrameType::kData, yamux::kSyn, 1, 1 << 20});
    Bytes wire;
    ASSERT_TRUE(t.Encrypt(plain, wire));
    c.Send(wire);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  EXPECT_TRUE(still_fine());

  {  // identify: a peer whose identify answer is not a protobuf
    auto c = NewHost();
    c->SetStreamHandler("/ipfs/id/1.0.0", [](Stream s) -> Task<void> {
      Bytes junk = {0x05, 0xff, 0xff, 0xff, 0xff, 0xff};
      (void)co_await s.Write(junk);
      (void)co_await s.CloseWrite();
    });
    c->RunBlocking([&]() -> Task<void> { (void)co_await c->Connect(InfoOf(*b), 5s); });
    EXPECT_TRUE(Eventually([&] { return !b->IsConnected(c->ID()); }));
  }
  EXPECT_TRUE(still_fine());
}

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

// Relays each connection it accepts to `target` after `delay`, so that a
// dial through it stays pending for a while.
class SlowProxy {
 public:
  SlowProxy(const Multiaddr& target, std::chrono::milliseconds delay)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), delay_(delay) {
    auto t = target.Tcp().value();
    target_ = {asio::ip::make_address(t.host), t.port};
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SlowProxy() {
    io_.stop();
    thread_.join();
  }
  Multiaddr Addr() const { return Multiaddr::FromTcp("127.0.0.1", acceptor_.local_endpoint().port()).value(); }
  int Accepted() const { return accepted_; }

 private:
  using tcp = asio::ip::tcp;
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(io_, Relay(std::make_shared<tcp::socket>(std::move(s))), asio::detached);
    }
  }
  asio::awaitable<void> Relay(std::shared_ptr<tcp::socket> in) {
    asio::steady_timer wait(io_, delay_);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    auto out = std::make_shared<tcp::socket>(io_);
    auto [ec] = co_await out->async_connect(target_, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io_, Pipe(in, out), asio::detached);
    asio::co_spawn(io_, Pipe(out, in), asio::detached);
  }
  static asio::awaitable<void> Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    Bytes buf(65536);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint target_;
  std::chrono::milliseconds delay_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Callers that want the same peer at once share one dial, each waiting only
// as long as its own deadline allows: the impatient one gives up on time,
// without cancelling the dial the patient one still waits for.
TEST(Host, ConcurrentDialsShareOneDialAndKeepTheirOwnDeadlines) {
  auto b = NewHost();
  for (bool patient_first : {true, false}) {
    SCOPED_TRACE(patient_first ? "patient caller first" : "impatient caller first");
    auto a = NewHost();
    SlowProxy proxy(b->Addrs().front(), 1000ms);
    AddrInfo via{b->ID(), {proxy.Addr()}};
    std::atomic<bool> patient_done{false}, impatient_done{false}, patient_ok{false};
    std::atomic<bool> impatient_timed_out{false}, impatient_before_patient{false};
    auto patient = [&]() -> Task<void> {
      auto st = co_await a->Connect(via, 10s);
      patient_ok = st.has_value();
      patient_done = true;
    };
    auto impatient = [&]() -> Task<void> {
      auto st = co_await a->Connect(via, 300ms);
      impatient_timed_out = !st && st.error() == kErrTimeout;
      impatient_before_patient = !patient_done;
      impatient_done = true;
    };
    a->Spawn(patient_first ? std::function<Task<void>()>(patient) : impatient);
    ASSERT_TRUE(Eventually([&] { return proxy.Accepted() == 1; }));  // the first dial is under way
    a->Spawn(patient_first ? std::function<Task<void>()>(impatient) : patient);
    ASSERT_TRUE(Eventually([&] { return patient_done && impatient_done; }));
    EXPECT_TRUE(patient_ok);
    EXPECT_TRUE(impatient_timed_out);
    EXPECT_TRUE(impatient_before_patient);
    EXPECT_EQ(proxy.Accepted(), 1);  // one dial for both
    EXPECT_EQ(a->ConnectionCount(), 1u);
  }
}

// A peer that reads nothing while it keeps sending yamux pings (each owed a
// pong) and opening echo streams (each owed its bytes back): our output to it
// backs up, and we must stop reading from it rather than queue replies
// without bound. Seen from the peer: its sending stalls.
TEST(Host, StopsReadingFromAPeerThatDoesNotReadItsReplies) {
  auto h = NewHost();
  RawClient c(*h);
  noise::Transport t = c.Secure();
  Bytes plain;
  multistream::AppendMessage(plain, multistream::kProtocolId);
  multistream::AppendMessage(plain, yamux::kProtocolId);
  yamux::Session ys(true, yamux::SessionConfig{.max_streams = 1 << 20});
  Bytes request;
  multistream::AppendMessage(request, multistream::kProtocolId);
  multistream::AppendMessage(request, kEcho);
  request.resize(request.size() + 32 * 1024, 0x61);
  constexpr size_t kGiveUpAfter = 128 << 20;  // far beyond any output bound
  size_t sent = 0;
  bool stalled = false;
  for (uint32_t round = 0; !stalled && sent < kGiveUpAfter; ++round) {
    for (int i = 0; i < 8; ++i) {
      const uint32_t id = ys.Open().value();
      ASSERT_EQ(ys.Write(id, request).value(), request.size());
    }
    for (uint32_t i = 0; i < 4096; ++i) ys.Ping(round * 4096 + i);
    Bytes more = ys.TakeOutput();
    plain.insert(plain.end(), more.begin(), more.end());
    Bytes wire;
    ASSERT_TRUE(t.Encrypt(plain, wire));
    plain.clear();
    stalled = !c.SendUnlessStalled(wire, 3000ms);
    sent += wire.size();
  }
  EXPECT_TRUE(stalled) << "sent " << (sent >> 20) << " MiB without the host pausing";
  // Everyone else is still served.
  auto other = NewHost();
  bool pong = false;
  other->RunBlocking([&]() -> Task<void> {
    CO_ASSERT(co_await other->Connect(InfoOf(*h), 5s));
    pong = (co_await Ping(*other, h->ID(), 5s)).has_value();
  });
  EXPECT_TRUE(pong);
}

// TCP connections still in their upgrade count against the connection
// limit, and an upgrade has a time limit.
TEST(Host, PendingUpgradesCountAgainstTheLimitAndTimeOut) {
  HostConfig cfg;
  cfg.max_connections = 2;
  cfg.upgrade_timeout = 60s;
  auto limited = NewHost(std::move(cfg));
  {
    RawClient idle1(*limited), idle2(*limited);  // accepted, never upgraded
    EXPECT_FALSE(idle1.Recv().empty());          // the host's multistream header
    EXPECT_FALSE(idle2.Recv().empty());
    RawClient third(*limited);
    EXPECT_TRUE(third.ClosedByPeer());
  }
  // The idle ones are gone: there is room again.
  auto a = NewHost();
  EXPECT_TRUE(Eventually([&] {
    bool ok = false;
    a->RunBlocking([&]() -> Task<void> { ok = (co_await a->Connect(InfoOf(*limited), 5s)).has_value(); });
    return ok;
  }));

  HostConfig quick;
  quick.upgrade_timeout = 200ms;
  auto impatient = NewHost(std::move(quick));
  RawClient silent(*impatient);
  EXPECT_TRUE(silent.ClosedByPeer());
}

// Out of file descriptors, accept fails at once for as long as the
// connection waits in the backlog; the accept loop must wait between
// attempts instead of spinning on a network thread, and recover.
TEST(Host, AcceptBacksOffWhileOutOfDescriptorsAndRecovers) {
  auto h = NewHost();
  LogCapture logs;
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());
  // Every descriptor below the lowest free one is taken: a limit there
  // leaves the host none to accept with (connecting needs no new one).
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto t = h->Addrs().front().Tcp().value();
  client.connect({asio::ip::make_address(t.host), t.port});
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(1s);
  getrusage(RUSAGE_SELF, &after);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  // A spinning loop burns about the whole second.
  EXPECT_LT(cpu(after) - cpu(before), 300ms);
  EXPECT_TRUE(logs.Contains("accept"));
  Bytes hello(64);
  EXPECT_GT(client.read_some(asio::buffer(hello)), 0u);  // accepted once descriptors are back
}

// Whatever a stream handler or a task throws, std::exception or not, is
// logged and ends only that stream or task.
TEST(Host, ExceptionsFromHandlersAndTasksAreLoggedAndContained) {
  LogCapture logs;
  auto a = NewHost(), b = NewHost();
  b->SetStreamHandler("/test/throw/1.0.0", [](Stream s) -> Task<void> {
    auto r = co_await s.Read();
    if (r && !r->empty() && (*r)[0] == 'i') throw 42;
    throw std::runtime_error("handler gave up");
  });
  for (std::string_view first : {"int", "std"}) {
    a->RunBlocking([&]() -> Task<void> {
      auto s = co_await a->NewStream(b->ID(), P("/test/throw/1.0.0"), 5s);
      if (!s) {
        const auto connected = co_await a->Connect(InfoOf(*b), 5s);
        CO_ASSERT(connected);
        s = co_await a->NewStream(b->ID(), P("/test/throw/1.0.0"), 5s);
      }
      CO_ASSERT(s);
      CO_ASSERT(co_await s->Write(AsBytes(first)));
      auto r = co_await s->Read();
      EXPECT_FALSE(r && !r->empty());  // reset or closed, never an answer
    });
  }
  b->Spawn([]() -> Task<void> { throw 7; });
  boost::asio::post(b->IoContext(), [] { throw 8; });
  EXPECT_TRUE(Eventually([&] { return logs.Contains("exception of unknown type"); }));
  EXPECT_TRUE(logs.Contains("handler gave up"));
  bool pong = false;
  a->RunBlocking([&]() -> Task<void> { pong = (co_await Ping(*a, b->ID(), 5s)).has_value(); });
  EXPECT_TRUE(pong);
  EXPECT_EQ(a->ConnectionCount(), 1u);
}

// A length the peer announced is not an allocation we make up front.
TEST(Host, ReadFullOfAHugeAnnouncedLengthFailsWithoutAllocatingIt) {
  auto a = NewHost(), b = NewHost();
  b->SetStreamHandler("/test/short/1.0.0", [](Stream s) -> Task<void> {
    (void)co_await s.Write(AsBytes("only ten b"));
    (void)co_await s.CloseWrite();
  });
  a->RunBlocking([&]() -> Task<void> {
    CO_ASSERT(co_await a->Connect(InfoOf(*b), 5s));
    auto s = co_await a->NewStream(b->ID(), P("/test/short/1.0.0"), 5s);
    CO_ASSERT(s);
    try {
      auto r = co_await s->ReadFull(size_t{1} << 50);
      EXPECT_FALSE(r);
    } catch (const std::exception& ex) {
      ADD_FAILURE() << "threw: " << ex.what();
    }
  });
}

// Streams keep being opened from other threads while the peer sends go-away
// and closes: whether a connection is still usable is read off its strand by
// whoever picks a connection, so it must be state the connection publishes
// safely (ThreadSanitizer watches this one).
TEST(Host, StreamsOpenWhileThePeerGoesAway) {
  auto a = NewHost(), b = NewHost();
  a->RunBlocking([&]() -> Task<void> { CO_ASSERT(co_await a->Connect(InfoOf(*b), 5s)); });
  std::atomic<int> done{0}, echoed{0};
  constexpr int kTasks = 8;
  for (int t = 0; t < kTasks; ++t) {
    a->Spawn([&]() -> Task<void> {
      for (int i = 0; i < 20; ++i) {
        auto s = co_await a->NewStream(b->ID(), P(kEcho), 5s);
        if (!s) {
          (void)co_await a->Connect(InfoOf(*b), 5s);
          continue;
        }
        if (co_await s->Write(AsBytes("x")) && co_await s->CloseWrite()) {
          auto r = co_await s->ReadAll(10);
          if (r && !r->empty()) ++echoed;
        }
      }
      ++done;
    });
  }
  for (int i = 0; i < 20 && done < kTasks; ++i) {
    b->ClosePeer(a->ID());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(Eventually([&] { return done == kTasks; }));
  EXPECT_GT(echoed, 0);
  bool pong = false;
  a->RunBlocking([&]() -> Task<void> {
    (void)co_await a->Connect(InfoOf(*b), 5s);
    pong = (co_await Ping(*a, b->ID(), 5s)).has_value();
  });
  EXPECT_TRUE(pong);
}

TEST(Host, ConnectionLimitPerHost) {
  HostConfig cfg;
  cfg.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  cfg.max_connections = 1;
  auto limited = Host::Create(std::move(cfg)).value();
  auto a = NewHost(), b = NewHost();
  a->RunBlocking([&]() -> Task<void> {
    EXPECT_TRUE(co_await a->Connect(InfoOf(*limited), 5s));
  });
  b->RunBlocking([&]() -> Task<void> {
    auto st = co_await b->Connect(InfoOf(*limited), 3s);
    // Either refused outright or closed straight after the upgrade.
    if (st) co_return;
  });
  EXPECT_TRUE(Eventually([&] { return !b->IsConnected(limited->ID()); }));
  EXPECT_EQ(limited->ConnectionCount(), 1u);
}

// Refusing a connection after its upgrade (here: a second connection of one
// peer, made by two hosts sharing an identity) closes it outside the
// registry's lock; it once deadlocked the host there.
TEST(Host, RefusedConnectionsCloseWithoutBlockingTheHost) {
  HostConfig cfg;
  cfg.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  cfg.max_connections_per_peer = 1;
  auto limited = Host::Create(std::move(cfg)).value();
  const PrivateKey twin = PrivateKey::GenerateEd25519();
  HostConfig c1, c2;
  c1.identity = twin;
  c2.identity = twin;
  auto first = NewHost(std::move(c1)), second = NewHost(std::move(c2));
  first->RunBlocking([&]() -> Task<void> { EXPECT_TRUE(co_await first->Connect(InfoOf(*limited), 5s)); });
  second->RunBlocking([&]() -> Task<void> {
    auto st = co_await second->Connect(InfoOf(*limited), 3s);
    (void)st;  // refused outright or closed straight after the upgrade
  });
  EXPECT_TRUE(Eventually([&] { return !second->IsConnected(limited->ID()); }));
  bool pong = false;
  first->RunBlocking([&]() -> Task<void> { pong = (co_await Ping(*first, limited->ID(), 5s)).has_value(); });
  EXPECT_TRUE(pong);
  EXPECT_EQ(limited->ConnectionCount(), 1u);
  EXPECT_TRUE(limited->Close());
}

}  // namespace
}  // namespace kestrune::p2p
