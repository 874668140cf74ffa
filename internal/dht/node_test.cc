/*
 * Starts real nodes on free TCP ports and checks identity, peer counting, the error for a taken
 * port, and how a node's own puts differ from the network's answer. RunOn drives a coroutine on a
 * node's host and carries its result back to the test thread. Connections and routing tables fill
 * in the background, so the tests poll for them before relying on them.
 */
#include "internal/dht/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/identity/record.h"
#include "lib/json/codec.h"
#include "tests/support/client_records.h"
#include "tests/support/ws_client.h"

namespace kestrune::dht {
namespace {

using namespace std::chrono_literals;

TEST(Node, RunsHostWithGivenIdentityAndCountsPeers) {
  auto key = p2p::PrivateKey::GenerateEd25519();
  auto node = Node::New(0, identity::VerifyRecord, {WithIdentity(key)});
  ASSERT_TRUE(node) << node.error().Text();
  Node& n = **node;
  EXPECT_EQ(n.ID(), p2p::PeerId::FromPublicKey(key.GetPublic().value()).ToString());
  ASSERT_FALSE(n.Addrs().empty());
  const auto addrs_text = n.Addrs();
  EXPECT_TRUE(std::any_of(addrs_text.begin(), addrs_text.end(),
                          [](const std::string& a) { return a.rfind("/ip4/127.0.0.1/tcp/", 0) == 0; }));
  EXPECT_EQ(n.PeerCount(), 0u);

  auto other = Node::New(0, identity::VerifyRecord).value();
  std::vector<p2p::Multiaddr> addrs;
  for (const auto& a : n.Addrs()) addrs.push_back(p2p::Multiaddr::Parse(a).value());
  p2p::AddrInfo info{n.Host().ID(), addrs};
  other->Host().RunBlocking([&]() -> p2p::Task<void> {
    auto st = co_await other->Host().Connect(info, 5s);
    EXPECT_TRUE(st) << st.error().Text();
  });
  // The dialling side can finish Connect before this side counts the connection, so this polls up
  // to 200 times 10 ms, about two seconds.
  for (int i = 0; i < 200 && n.PeerCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(n.PeerCount(), 1u);
  EXPECT_TRUE(n.Close());
}

TEST(Node, PortInUseIsACreateHostError) {
  auto first = Node::New(0, identity::VerifyRecord).value();
  const auto addr = p2p::Multiaddr::Parse(first->Addrs().front()).value();
  // The first node asked for port 0, so the port it really bound is read back from its address to
  // make the second one collide.
  const int port = addr.Tcp()->port;
  auto second = Node::New(port, identity::VerifyRecord);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text().rfind("create host: ", 0), 0u) << second.error().Text();
}

Bytes Json(const protocol::UserRecord& r) {
  const std::string text = json::Encode(r);
  return Bytes(text.begin(), text.end());
}

// The coroutine given to RunBlocking returns nothing, so the result travels through the optional,
// which also spares T a default constructor. Reading it afterwards relies on RunBlocking returning
// only once f has finished.
template <class T, class F>
T RunOn(Node& n, F f) {
  std::optional<T> out;
  n.Host().RunBlocking([&]() -> Task<void> { out.emplace(co_await f()); });
  return std::move(*out);
}

TEST(Node, PutsNeverFailAndThisNodeServesWhatItPut) {
  const auto alice = kestrune::testing::Identity::Generate();
  const Bytes early = Json(kestrune::testing::MakeUserRecord("alice", alice, 3));
  const Bytes late = Json(kestrune::testing::MakeUserRecord("alice", alice, 5));

  // Alone: the network write fails, the put does not, the cache serves.
  auto a = Node::New(0, identity::VerifyRecord).value();
  EXPECT_TRUE(RunOn<Status>(*a, [&] { return a->PutValue("/kestrune/user/alice", late, 2s); }));
  auto got = RunOn<Result<Bytes>>(*a, [&] { return a->GetValue("/kestrune/user/alice", 2s); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, late);

  // The network prefers the earlier record, which another node put; this
  // node still answers with the value it put itself, and the other node
  // with the network's choice.
  auto b = Node::New(0, identity::VerifyRecord).value();
  p2p::AddrInfo info{a->Host().ID(), a->Host().Addrs()};
  b->Host().RunBlocking([&]() -> Task<void> {
    auto st = co_await b->Host().Connect(info, 5s);
    EXPECT_TRUE(st);
  });
  // A finished Connect does not mean the routing table is filled, so b puts only after a lists a
  // peer or the polling runs out.
  for (int i = 0; i < 200 && a->DHT().RoutingTablePeers().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(RunOn<Status>(*b, [&] { return b->PutValue("/kestrune/user/alice", early, 5s); }));
  got = RunOn<Result<Bytes>>(*a, [&] { return a->GetValue("/kestrune/user/alice", 5s); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, late);
  auto fresh = Node::New(0, identity::VerifyRecord).value();
  fresh->Host().RunBlocking([&]() -> Task<void> {
    auto st = co_await fresh->Host().Connect(info, 5s);
    EXPECT_TRUE(st);
  });
  for (int i = 0; i < 200 && fresh->DHT().RoutingTablePeers().empty(); ++i) std::this_thread::sleep_for(10ms);
  got = RunOn<Result<Bytes>>(*fresh, [&] { return fresh->GetValue("/kestrune/user/alice", 5s); });
  ASSERT_TRUE(got);
  // The map of a still holds the late record, yet the early one is expected, since that map
  // answers only a's own GetValue calls.
  EXPECT_EQ(*got, early);
  // Values outside the namespace, or failing the record check, are not put
  // anywhere; the put still reports success (and the cache holds them).
  auto missing = RunOn<Result<Bytes>>(*fresh, [&] { return fresh->GetValue("/kestrune/user/bob", 3s); });
  // No node here put a record for bob, so the lookup has to end in an error.
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace kestrune::dht
