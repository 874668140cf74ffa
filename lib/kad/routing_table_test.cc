#include "lib/kad/routing_table.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/p2p/keys.h"

namespace kestrune::kad {
namespace {

p2p::PeerId NewPeer() { return p2p::PeerId::FromPublicKey(*p2p::PrivateKey::GenerateEd25519().GetPublic()); }

TEST(KadDistance, CommonPrefixAndOrder) {
  KadKey a{}, b{};
  EXPECT_EQ(CommonPrefixLength(a, b), 256);
  b[0] = 0x80;
  EXPECT_EQ(CommonPrefixLength(a, b), 0);
  b[0] = 0;
  b[2] = 0x10;
  EXPECT_EQ(CommonPrefixLength(a, b), 19);
  KadKey t{}, near{}, far{};
  near[31] = 1;
  far[0] = 1;
  EXPECT_TRUE(Closer(near, far, t));
  EXPECT_FALSE(Closer(far, near, t));
  EXPECT_FALSE(Closer(near, near, t));
}

TEST(KadRoutingTable, NearestPeersAreSortedByXorDistance) {
  const auto self = NewPeer();
  RoutingTable rt(self, 20);
  std::vector<p2p::PeerId> peers;
  for (int i = 0; i < 60; ++i) {
    peers.push_back(NewPeer());
    rt.TryAdd(peers.back());
  }
  EXPECT_FALSE(rt.TryAdd(self));
  const KadKey target = KeyFor(AsBytes("some key"));
  const auto got = rt.NearestPeers(target, 10);
  ASSERT_EQ(got.size(), 10u);
  // Against a brute-force sort of everything the table holds.
  auto all = rt.Peers();
  std::sort(all.begin(), all.end(),
            [&](const p2p::PeerId& a, const p2p::PeerId& b) { return Closer(KeyFor(a), KeyFor(b), target); });
  EXPECT_EQ(got, std::vector<p2p::PeerId>(all.begin(), all.begin() + 10));
}

TEST(KadRoutingTable, AFullBucketKeepsItsPeersUntilOneIsRemoved) {
  const auto self = NewPeer();
  RoutingTable rt(self, 2);
  // Random keys fall in bucket 0 (first bit differs) half the time.
  std::vector<p2p::PeerId> bucket0;
  while (bucket0.size() < 3) {
    auto p = NewPeer();
    if (CommonPrefixLength(KeyFor(p), KeyFor(self)) == 0) bucket0.push_back(p);
  }
  EXPECT_TRUE(rt.TryAdd(bucket0[0]));
  EXPECT_TRUE(rt.TryAdd(bucket0[1]));
  EXPECT_TRUE(rt.TryAdd(bucket0[1]));  // already there
  EXPECT_FALSE(rt.TryAdd(bucket0[2]));
  rt.Remove(bucket0[0]);
  EXPECT_TRUE(rt.TryAdd(bucket0[2]));
  EXPECT_TRUE(rt.Contains(bucket0[2]));
  EXPECT_FALSE(rt.Contains(bucket0[0]));
  EXPECT_EQ(rt.Size(), 2u);
}

}  // namespace
}  // namespace kestrune::kad
