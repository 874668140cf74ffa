#include "internal/dht/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace kestrune::dht {
namespace {

using namespace std::chrono_literals;

TEST(Node, RunsHostWithGivenIdentityAndCountsPeers) {
  auto key = p2p::PrivateKey::GenerateEd25519();
  auto node = Node::New(0, {WithIdentity(key)});
  ASSERT_TRUE(node) << node.error().Text();
  Node& n = **node;
  EXPECT_EQ(n.ID(), p2p::PeerId::FromPublicKey(key.GetPublic().value()).ToString());
  ASSERT_FALSE(n.Addrs().empty());
  const auto addrs_text = n.Addrs();
  EXPECT_TRUE(std::any_of(addrs_text.begin(), addrs_text.end(),
                          [](const std::string& a) { return a.rfind("/ip4/127.0.0.1/tcp/", 0) == 0; }));
  EXPECT_EQ(n.PeerCount(), 0u);

  auto other = Node::New(0).value();
  std::vector<p2p::Multiaddr> addrs;
  for (const auto& a : n.Addrs()) addrs.push_back(p2p::Multiaddr::Parse(a).value());
  p2p::AddrInfo info{n.Host().ID(), addrs};
  other->Host().RunBlocking([&]() -> p2p::Task<void> {
    auto st = co_await other->Host().Connect(info, 5s);
    EXPECT_TRUE(st) << st.error().Text();
  });
  for (int i = 0; i < 200 && n.PeerCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(n.PeerCount(), 1u);
  EXPECT_TRUE(n.Close());
}

TEST(Node, PortInUseIsACreateHostError) {
  auto first = Node::New(0).value();
  const auto addr = p2p::Multiaddr::Parse(first->Addrs().front()).value();
  const int port = addr.Tcp()->port;
  auto second = Node::New(port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text().rfind("create host: ", 0), 0u) << second.error().Text();
}

}  // namespace
}  // namespace kestrune::dht
