// The host's bounds on what peers may cost it: connections, upgrades,
// output a peer does not read, descriptors. Hosts on loopback in one process.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/p2p/host.h"
#include "lib/p2p/host_test_util.h"
#include "lib/p2p/multistream.h"
#include "lib/p2p/noise.h"
#include "lib/p2p/ping.h"
#include "lib/p2p/yamux.h"

namespace kestrune::p2p {
namespace {

using namespace std::chrono_literals;
using namespace hosttest;
namespace asio = boost::asio;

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

// Peers that fill the inbound share (here with upgrades that never end)
// leave this host its own dials.
TEST(Host, InboundConnectionsLeaveRoomForOurDials) {
  HostConfig cfg;
  cfg.max_connections = 4;  // three inbound at most
  cfg.upgrade_timeout = 60s;
  auto limited = NewHost(std::move(cfg));
  RawClient idle1(*limited), idle2(*limited), idle3(*limited);
  for (RawClient* c : {&idle1, &idle2, &idle3}) EXPECT_FALSE(c->Recv().empty());
  RawClient fourth(*limited);
  EXPECT_TRUE(fourth.ClosedByPeer());
  auto other = NewHost();
  limited->RunBlocking([&]() -> Task<void> { EXPECT_TRUE(co_await limited->Connect(InfoOf(*other), 5s)); });
  EXPECT_EQ(limited->ConnectionCount(), 1u);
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
