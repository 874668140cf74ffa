// Two or three hosts in one process over loopback: connections, streams,
// identify, dialing and garbage. Limits and resources: host_limits_test.cc.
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
#include "lib/p2p/host_test_util.h"
#include "lib/p2p/ping.h"
#include "lib/p2p/test_keys.h"
#include "lib/p2p/yamux.h"

namespace kestrune::p2p {
namespace {

using namespace std::chrono_literals;
using namespace hosttest;
namespace asio = boost::asio;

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
  // The stream handler logs its end after the reset has reached the client.
  EXPECT_TRUE(Eventually([&] { return logs.Contains("handler gave up"); }));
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
  // Each task keeps opening streams while the peer keeps dropping the
  // connection, and then until one stream of its own has gone through once the
  // drops have stopped: nothing may hang, crash or stay broken. How many echoes
  // land during the drops depends on the machine's speed, so only the recovery
  // is counted.
  std::atomic<bool> storm_over{false};
  std::atomic<int> done{0}, recovered{0};
  constexpr int kTasks = 8;
  for (int t = 0; t < kTasks; ++t) {
    a->Spawn([&]() -> Task<void> {
      for (int tries_after = 0; tries_after < 100;) {
        bool after_storm = storm_over.load();
        if (after_storm) ++tries_after;
        auto s = co_await a->NewStream(b->ID(), P(kEcho), 5s);
        if (!s) {
          (void)co_await a->Connect(InfoOf(*b), 5s);
          continue;
        }
        if (co_await s->Write(AsBytes("x")) && co_await s->CloseWrite()) {
          auto r = co_await s->ReadAll(10);
          if (r && !r->empty() && after_storm) {
            ++recovered;
            break;
          }
        }
      }
      ++done;
    });
  }
  for (int i = 0; i < 20; ++i) {
    b->ClosePeer(a->ID());
    std::this_thread::sleep_for(20ms);
  }
  storm_over = true;
  ASSERT_TRUE(kestrune::testing::WaitFor([&] { return done == kTasks; }, 30s));
  EXPECT_EQ(recovered, kTasks);
  bool pong = false;
  a->RunBlocking([&]() -> Task<void> {
    (void)co_await a->Connect(InfoOf(*b), 5s);
    pong = (co_await Ping(*a, b->ID(), 5s)).has_value();
  });
  EXPECT_TRUE(pong);
}

}  // namespace
}  // namespace kestrune::p2p
