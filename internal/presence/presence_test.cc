#include "internal/presence/presence.h"

#include <gtest/gtest.h>

#include "lib/base/test_wait.h"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kestrune::presence {
namespace {

using namespace std::chrono_literals;

using kestrune::testing::WaitFor;

class PresenceTest : public ::testing::Test {
 protected:
  dht::Node& AddNode() {
    std::vector<dht::Option> opts{[this](dht::NodeConfig& c) {
      c.threads = 1;
      c.tune_dht = [this](kad::Config& k) { k.clock = &clock_; };
    }};
    nodes_.push_back(dht::Node::New(0, nullptr, opts).value());
    return *nodes_.back();
  }

  // Connects `a` to `b` and waits until each has the other in its table.
  static void Link(dht::Node& a, dht::Node& b) {
    p2p::AddrInfo info{b.Host().ID(), b.Host().Addrs()};
    a.Host().RunBlocking([&]() -> Task<void> {
      auto st = co_await a.Host().Connect(info, 5s);
      EXPECT_TRUE(st);
    });
    auto has = [](dht::Node& x, dht::Node& y) {
      auto v = x.DHT().RoutingTablePeers();
      return std::find(v.begin(), v.end(), y.Host().ID()) != v.end();
    };
    EXPECT_TRUE(WaitFor([&] { return has(a, b) && has(b, a); }));
  }

  static std::vector<p2p::PeerId> Hosts(dht::Node& n, Provider& p, const std::string& key) {
    std::vector<p2p::PeerId> out;
    n.Host().RunBlocking([&]() -> Task<void> { out = co_await p.FindHosts(key); });
    return out;
  }
  static std::vector<p2p::PeerId> Homes(dht::Node& n, Provider& p, const std::string& key) {
    std::vector<p2p::PeerId> out;
    n.Host().RunBlocking([&]() -> Task<void> { out = co_await p.FindHomes(key); });
    return out;
  }

  ManualClock clock_;
  std::vector<std::unique_ptr<dht::Node>> nodes_;
};

TEST(PresenceCids, AreRawIdentityCidsOfTheKeyText) {
  const auto cid = PresenceCid("AB");
  const std::string text = "/kestrune/presence/AB";  // 21 bytes
  Bytes want{0x01, 0x55, 0x00, 0x15};
  want.insert(want.end(), text.begin(), text.end());
  EXPECT_EQ(cid.Raw(), want);
  EXPECT_EQ(AsText(HomeCid("AB").Digest()), "/kestrune/homenode/AB");
}

TEST(PresenceWithoutNode, DoesNothingAndFindsNobody) {
  Provider p(nullptr);
  p.Online("K");
  p.AdvertiseHome("K");
  p.Start();
  p.StartHome([] { return std::vector<std::string>{"K"}; });
  std::vector<p2p::PeerId> hosts{p2p::PeerId()}, homes{p2p::PeerId()};
  boost::asio::io_context io;
  boost::asio::co_spawn(io, [&]() -> Task<void> {
    hosts = co_await p.FindHosts("K");
    homes = co_await p.FindHomes("K");
  }, boost::asio::detached);
  io.run();
  EXPECT_TRUE(hosts.empty());
  EXPECT_TRUE(homes.empty());
  EXPECT_TRUE(p.OnlySelfKnown("K"));
  p.Offline("K");
  EXPECT_TRUE(p.OnlineKeys().empty());
}

TEST_F(PresenceTest, HostsExcludeSelfHomesIncludeIt) {
  dht::Node& a = AddNode();
  dht::Node& b = AddNode();
  Link(a, b);
  Provider pa(&a, clock_), pb(&b, clock_);
  pa.Online("K");
  pa.AdvertiseHome("K");
  ASSERT_TRUE(WaitFor([&] { return Hosts(b, pb, "K") == std::vector<p2p::PeerId>{a.Host().ID()}; }));
  EXPECT_TRUE(Hosts(a, pa, "K").empty());
  EXPECT_EQ(Homes(a, pa, "K"), std::vector<p2p::PeerId>{a.Host().ID()});
  EXPECT_EQ(Homes(b, pb, "K"), std::vector<p2p::PeerId>{a.Host().ID()});
  // Going offline withdraws nothing: the record is found until it ages out.
  pa.Offline("K");
  EXPECT_EQ(Hosts(b, pb, "K"), std::vector<p2p::PeerId>{a.Host().ID()});
}

// Alone, a node's own records do not count: nobody else could be found.
// With a peer in the table, or another node's record held, someone could.
TEST_F(PresenceTest, OnlySelfKnownWhileThereIsNobodyToAsk) {
  dht::Node& a = AddNode();
  Provider pa(&a, clock_);
  pa.Online("K");
  pa.AdvertiseHome("K");
  ASSERT_TRUE(WaitFor([&] { return Homes(a, pa, "K") == std::vector<p2p::PeerId>{a.Host().ID()}; }));
  EXPECT_TRUE(pa.OnlySelfKnown("K"));
  EXPECT_TRUE(pa.OnlySelfKnown("other"));

  dht::Node& b = AddNode();
  Provider pb(&b, clock_);
  Link(a, b);
  EXPECT_FALSE(pa.OnlySelfKnown("other"));
  pb.Online("K");
  ASSERT_TRUE(WaitFor([&] {
    auto held = a.DHT().LocalProviders(PresenceCid("K"));
    return std::find(held.begin(), held.end(), b.Host().ID()) != held.end();
  }));
  // B's record stays in A's store after B is gone from A's table. A peer
  // leaves the table when a request to it fails, so A keeps asking.
  b.Close();
  ASSERT_TRUE(WaitFor([&] {
    (void)Hosts(a, pa, "other");
    return a.DHT().RoutingTableSize() == 0;
  }));
  EXPECT_TRUE(pa.OnlySelfKnown("other"));
  EXPECT_FALSE(pa.OnlySelfKnown("K"));
}

// What a node announced while it had no peer reaches the first one it meets,
// not half an hour later.
TEST_F(PresenceTest, AnnouncementsMadeAloneAreToldToTheFirstPeer) {
  dht::Node& a = AddNode();
  Provider pa(&a, clock_);
  pa.StartHome([] { return std::vector<std::string>{"K"}; });
  pa.Online("K");
  pa.AdvertiseHome("K");
  dht::Node& b = AddNode();
  Link(a, b);
  auto held_by_b = [&](const p2p::Cid& cid) {
    auto held = b.DHT().LocalProviders(cid);
    return std::find(held.begin(), held.end(), a.Host().ID()) != held.end();
  };
  EXPECT_TRUE(WaitFor([&] { return held_by_b(PresenceCid("K")) && held_by_b(HomeCid("K")); }));
}

TEST_F(PresenceTest, AtMostEightHostsAreReturned) {
  dht::Node& asker = AddNode();
  std::vector<std::unique_ptr<Provider>> providers;
  for (int i = 0; i < 9; ++i) {
    dht::Node& n = AddNode();
    Link(n, asker);
    providers.push_back(std::make_unique<Provider>(&n, clock_));
    providers.back()->Online("K");
  }
  Provider p(&asker, clock_);
  // Each announcement lands in the asker's store; wait for all nine.
  ASSERT_TRUE(WaitFor([&] {
    std::vector<p2p::PeerId> all;
    asker.Host().RunBlocking([&]() -> Task<void> {
      auto found = co_await asker.DHT().FindProviders(PresenceCid("K"), 0, 5s);
      for (auto& f : found) all.push_back(f.id);
    });
    return all.size() == 9;
  }));
  EXPECT_EQ(Hosts(asker, p, "K").size(), 8u);
}

TEST_F(PresenceTest, ConnectedKeysAreAnnouncedAgainEveryThirtyMinutes) {
  dht::Node& a = AddNode();
  dht::Node& b = AddNode();
  Link(a, b);
  Provider pa(&a, clock_), pb(&b, clock_);
  pa.Start();
  pa.Online("K");
  pa.Online("L");
  // Both announcements have reached b's store (none is still on its way).
  ASSERT_TRUE(WaitFor([&] { return b.DHT().GetStats().provider_records == 2; }));
  pa.Offline("L");
  // Past the 48-hour lifetime: only the key still connected was renewed.
  clock_.Advance(48h + 1min);
  EXPECT_TRUE(WaitFor([&] { return Hosts(b, pb, "K") == std::vector<p2p::PeerId>{a.Host().ID()}; }));
  EXPECT_TRUE(Hosts(b, pb, "L").empty());
}

TEST_F(PresenceTest, HomesAreAnnouncedAgainFromTheLister) {
  dht::Node& a = AddNode();
  dht::Node& b = AddNode();
  Link(a, b);
  Provider pa(&a, clock_), pb(&b, clock_);
  pa.StartHome([] { return std::vector<std::string>{"H"}; });
  EXPECT_TRUE(Homes(b, pb, "H").empty());  // nothing before the first tick
  clock_.Advance(30min);
  EXPECT_TRUE(WaitFor([&] { return Homes(b, pb, "H") == std::vector<p2p::PeerId>{a.Host().ID()}; }));
}

}  // namespace
}  // namespace kestrune::presence
