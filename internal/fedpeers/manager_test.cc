#include "internal/fedpeers/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/base/test_dir.h"
#include "lib/p2p/host_test_util.h"

namespace kestrune::fedpeers {
namespace {

using namespace std::chrono_literals;
using p2p::hosttest::Eventually;

// A node's neighbour side: its host, store and manager.
struct Side {
  // Without `start`, neither the announce handler nor the ticker runs: the
  // test calls Tick itself.
  explicit Side(const Clock& clock, bool start = true) {
    db = kv::Db::Open(dir / "neighbors.db").value();
    store = Store::New(*db).value();
    host = p2p::hosttest::NewHost();
    mgr = std::make_unique<Manager>(*host, *store, host->ID().ToString(), std::vector<std::string>{Addr()}, clock);
    if (start) mgr->Start();
  }
  ~Side() {
    mgr->Stop();
    (void)host->Close();
  }
  std::string Addr() const { return host->Addrs().front().ToString() + "/p2p/" + host->ID().ToString(); }
  std::string Id() const { return host->ID().ToString(); }
  std::optional<Neighbor> Record(const std::string& peer) { return store->Get(peer).value(); }
  // Direction and state of the record of `peer`, "" when there is none.
  std::string DirState(const std::string& peer) {
    auto n = Record(peer);
    return n ? n->direction + "/" + n->state : "";
  }

  kestrune::testing::TempDir dir;
  std::unique_ptr<kv::Db> db;
  std::unique_ptr<Store> store;
  std::unique_ptr<p2p::Host> host;
  std::unique_ptr<Manager> mgr;
};

// A full list takes no unasked peer (made-up peer IDs are free), while the
// operator still adds whom it wants.
TEST(NeighborManager, AFullListRecordsNoPeerThatAnnouncesItselfUnasked) {
  ManualClock clock;
  Side a(clock), b(clock), c(clock);
  for (uint64_t i = 0; i < kMaxNeighbors; ++i) {
    Neighbor n;
    n.peer_id = "made-up-" + std::to_string(i);
    n.direction = "in";
    n.state = "incoming";
    ASSERT_TRUE(a.store->Put(n));
  }
  ASSERT_TRUE(b.mgr->Add(a.Addr(), ""));
  ASSERT_TRUE(Eventually([&] { return b.Record(a.Id())->last_seen > 0 || !b.Record(a.Id())->last_error.empty(); }));
  EXPECT_EQ(a.Record(b.Id()), std::nullopt);
  EXPECT_EQ(b.DirState(a.Id()), "out/pending");  // A answered that it keeps no record of B
  ASSERT_TRUE(a.mgr->Add(c.Addr(), "sea"));
  EXPECT_EQ(a.Record(c.Id())->label, "sea");
}

TEST(NeighborManager, AddAnnounceAndRemoveMoveBothSides) {
  ManualClock clock;
  Side a(clock), b(clock);

  ASSERT_TRUE(a.mgr->Add(b.Addr(), "bee"));
  ASSERT_TRUE(Eventually([&] { return a.DirState(b.Id()) == "both/active"; })) << a.DirState(b.Id());
  EXPECT_EQ(b.DirState(a.Id()), "in/incoming");
  EXPECT_EQ(a.Record(b.Id())->label, "bee");
  EXPECT_EQ(b.Record(a.Id())->addrs, std::vector<std::string>{a.Addr()});
  EXPECT_GT(a.Record(b.Id())->last_seen, 0);

  auto views = a.mgr->List();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0].connected);
  EXPECT_EQ(views[0].neighbor.peer_id, b.Id());

  // B already heard of A, so its own add makes A active at once; wait for
  // its announce to be answered (the answer is merged at the new time).
  clock.Advance(1s);
  ASSERT_TRUE(b.mgr->Add(a.Addr(), ""));
  EXPECT_EQ(b.DirState(a.Id()), "both/active");
  ASSERT_TRUE(Eventually([&] { return b.Record(a.Id())->last_seen == clock.UnixMillis(); }));

  // Withdrawn by A: B, which wants A too, keeps it as its own.
  ASSERT_TRUE(a.mgr->Remove(b.Id()));
  EXPECT_EQ(a.Record(b.Id()), std::nullopt);
  ASSERT_TRUE(Eventually([&] { return b.DirState(a.Id()) == "out/pending"; })) << b.DirState(a.Id());

  // B's next tick announces itself to A again: A now only hears of B.
  clock.Advance(1s);
  b.mgr->Tick();
  ASSERT_TRUE(Eventually([&] { return a.DirState(b.Id()) == "in/incoming"; })) << a.DirState(b.Id());
  ASSERT_TRUE(Eventually([&] { return b.Record(a.Id())->last_seen == clock.UnixMillis(); }));
  EXPECT_EQ(b.DirState(a.Id()), "both/active");
  // Withdrawn by B: A only heard of B, so it forgets it.
  ASSERT_TRUE(b.mgr->Remove(a.Id()));
  ASSERT_TRUE(Eventually([&] { return !a.Record(b.Id()); }));
}

TEST(NeighborManager, RefusesSelfAndAddressesWithoutPeer) {
  ManualClock clock;
  Side a(clock);
  struct Case {
    std::string addr;
    std::string error_prefix;
  } cases[] = {
      {a.Addr(), "cannot add self"},
      {"/ip4/127.0.0.1/tcp/4001", "bad multiaddr: "},
      {"not a multiaddr", "bad multiaddr: "},
  };
  for (const auto& c : cases) {
    Status st = a.mgr->Add(c.addr, "x");
    ASSERT_FALSE(st) << c.addr;
    EXPECT_EQ(st.error().Text().rfind(c.error_prefix, 0), 0u) << st.error().Text();
  }
  EXPECT_TRUE(a.store->List().value().empty());
}

// An announce is filed under the peer of the connection, whatever ID the
// message names.
TEST(NeighborManager, AnnounceIsFiledUnderTheRealRemotePeer) {
  ManualClock clock;
  Side a(clock), b(clock);
  auto third = p2p::PeerId::FromPublicKey(p2p::PrivateKey::GenerateEd25519().GetPublic().value()).ToString();
  std::string reply;
  a.host->RunBlocking([&]() -> p2p::Task<void> {
    p2p::AddrInfo info{b.host->ID(), b.host->Addrs()};
    Status connected = co_await a.host->Connect(std::move(info), 5s);
    CO_ASSERT(connected);
    auto protocols = p2p::hosttest::P(kProtocol);
    auto s = co_await a.host->NewStream(b.host->ID(), std::move(protocols), 5s);
    CO_ASSERT(s);
    const std::string line = R"({"peerID":")" + third + R"(","addrs":[],"want":true})" + "\n";
    CO_ASSERT(co_await s->Write(AsBytes(line)));
    CO_ASSERT(co_await s->CloseWrite());
    auto all = co_await s->ReadAll(kMaxAnnounce);
    CO_ASSERT(all);
    reply.assign(reinterpret_cast<const char*>(all->data()), all->size());
  });
  EXPECT_EQ(reply, R"({"peerID":")" + b.Id() + R"(","addrs":[")" + b.Addr() + R"("],"want":true})" + "\n");
  EXPECT_EQ(b.DirState(a.Id()), "in/incoming");
  EXPECT_EQ(b.Record(third), std::nullopt);
}

// A TCP port that takes connections and drops them at once: every announce
// to it fails, and each attempt is one connection.
class DeadEnd {
 public:
  DeadEnd() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        ++accepted_;
      }
    });
  }
  ~DeadEnd() {
    stop_ = true;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket poke(io);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  int Accepted() const { return accepted_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Failures mark the record "error" with the reason; the next attempts wait
// 2, 4, 8, 16 seconds, then 30 seconds from the last outcome.
TEST(NeighborManager, UnreachableNeighbourBacksOff) {
  ManualClock clock;
  Side a(clock, false);
  DeadEnd dead;
  const std::string peer =
      p2p::PeerId::FromPublicKey(p2p::PrivateKey::GenerateEd25519().GetPublic().value()).ToString();
  ASSERT_TRUE(a.mgr->Add("/ip4/127.0.0.1/tcp/" + std::to_string(dead.Port()) + "/p2p/" + peer, ""));

  int attempts = 1;
  auto failed = [&] {
    auto n = a.Record(peer);
    return dead.Accepted() == attempts && n && n->state == "error" && !n->last_error.empty();
  };
  ASSERT_TRUE(Eventually(failed)) << dead.Accepted();
  // Mark the failure before the next step of the clock.
  auto settle = [&] { std::this_thread::sleep_for(300ms); };
  settle();
  for (int wait : {2, 4, 8, 16, 30}) {
    clock.Advance(std::chrono::seconds(wait) - 1s);
    a.mgr->Tick();
    settle();
    EXPECT_EQ(dead.Accepted(), attempts) << "tried before " << wait << " s";
    clock.Advance(1s);
    a.mgr->Tick();
    ++attempts;
    ASSERT_TRUE(Eventually(failed)) << "no attempt after " << wait << " s: " << dead.Accepted();
    settle();
  }
  EXPECT_EQ(a.DirState(peer), "out/error");
}

TEST(NeighborManager, SuggestsConnectedPeersThatAreNotNeighbours) {
  ManualClock clock;
  Side a(clock), b(clock), c(clock);
  ASSERT_TRUE(a.mgr->Add(b.Addr(), ""));
  ASSERT_TRUE(Eventually([&] { return a.DirState(b.Id()) == "both/active"; }));
  a.host->RunBlocking([&]() -> p2p::Task<void> {
    p2p::AddrInfo info{c.host->ID(), c.host->Addrs()};
    Status st = co_await a.host->Connect(std::move(info), 5s);
    EXPECT_TRUE(st);
  });
  const std::string expected = c.host->Addrs().front().ToString() + "/p2p/" + c.Id();
  EXPECT_EQ(a.mgr->Suggestions(), std::vector<std::string>{expected});
  EXPECT_TRUE(b.mgr->Suggestions().empty());  // its only peer is a neighbour
}

}  // namespace
}  // namespace kestrune::fedpeers
