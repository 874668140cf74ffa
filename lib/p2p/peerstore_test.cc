#include "lib/p2p/peerstore.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrune::p2p {
namespace {

using namespace std::chrono_literals;

TEST(PeerStore, AddressLifetimes) {
  ManualClock clock;
  PeerStore ps(clock);
  auto id = PeerId::FromPublicKey(PrivateKey::GenerateEd25519().GetPublic().value());
  auto a1 = Multiaddr::Parse("/ip4/1.1.1.1/tcp/1").value();
  auto a2 = Multiaddr::Parse("/ip4/2.2.2.2/tcp/2").value();
  ps.AddAddrs(id, {a1}, kTempAddrTtl);
  ps.AddAddrs(id, {a2.WithP2p(id)}, kAddressTtl);  // the /p2p part is dropped
  EXPECT_EQ(ps.Addrs(id).size(), 2u);
  EXPECT_EQ(ps.Addrs(id).front(), a2);  // the longer-lived first
  ps.AddAddrs(id, {a2}, kTempAddrTtl);  // adding never shortens
  clock.Advance(3min);
  EXPECT_EQ(ps.Addrs(id), std::vector<Multiaddr>{a2});
  ps.UpdateAllAddrs(id, kTempAddrTtl);  // last connection closed: capped
  clock.Advance(2min + 1s);
  EXPECT_TRUE(ps.Addrs(id).empty());
  ps.SetAddrs(id, {a1}, kAddressTtl);
  ps.SetAddrs(id, {a1}, std::chrono::seconds(0));
  EXPECT_TRUE(ps.Addrs(id).empty());
  ps.GarbageCollect({});
  EXPECT_TRUE(ps.Peers().empty());
  // Keys inlined in the peer ID need no store entry.
  EXPECT_TRUE(ps.GetPublicKey(id));
}

std::vector<Multiaddr> TcpAddrs(int from, int to) {
  std::vector<Multiaddr> out;
  for (int i = from; i < to; ++i) out.push_back(Multiaddr::FromTcp("10.0.0.1", static_cast<uint16_t>(1000 + i)).value());
  return out;
}

// A peer that lists hundreds of addresses, again and again, costs at most
// kMaxAddrsPerPeer entries: the longest-lived stay, the newest of equals.
TEST(PeerStore, KeepsTheLongestLivedAddressesUpToTheCap) {
  ManualClock clock;
  PeerStore ps(clock);
  auto id = PeerId::FromPublicKey(PrivateKey::GenerateEd25519().GetPublic().value());
  const auto permanent = Multiaddr::Parse("/ip4/1.1.1.1/tcp/1").value();
  ps.AddAddrs(id, {permanent}, kPermanentAddrTtl);
  const auto learned = TcpAddrs(0, 40);
  ps.AddAddrs(id, learned, kAddressTtl);
  clock.Advance(1s);
  const auto temp = Multiaddr::Parse("/ip4/2.2.2.2/tcp/2").value();
  ps.AddAddrs(id, {temp}, kTempAddrTtl);  // shorter-lived than all: not kept
  auto has = [&](const Multiaddr& a) {
    auto v = ps.Addrs(id);
    return std::find(v.begin(), v.end(), a) != v.end();
  };
  EXPECT_EQ(ps.Addrs(id).size(), kMaxAddrsPerPeer);
  EXPECT_TRUE(has(permanent));
  EXPECT_FALSE(has(temp));
  EXPECT_FALSE(has(learned[8]));  // the 9 oldest of equal lifetime went
  EXPECT_TRUE(has(learned[9]));
  EXPECT_TRUE(has(learned.back()));
  // Learned again later, an address outlives the rest and evicts the oldest.
  clock.Advance(1s);
  ps.AddAddrs(id, {learned[0]}, kAddressTtl);
  EXPECT_TRUE(has(learned[0]));
  EXPECT_FALSE(has(learned[9]));
}

// Clean-up drops a peer we are not connected to once its addresses expired,
// even though its key and protocols are known.
TEST(PeerStore, GarbageCollectDropsDisconnectedPeersWithoutLiveAddresses) {
  ManualClock clock;
  PeerStore ps(clock);
  auto key = [] { return PrivateKey::GenerateEd25519().GetPublic().value(); };
  const auto gone = key(), connected = key(), reachable = key();
  for (const auto& k : {gone, connected, reachable}) {
    const auto id = PeerId::FromPublicKey(k);
    ps.SetPublicKey(id, k);
    ps.SetProtocols(id, {"/ipfs/id/1.0.0"});
    ps.AddAddrs(id, TcpAddrs(0, 1), kRecentlyConnectedAddrTtl);
  }
  ps.AddAddrs(PeerId::FromPublicKey(reachable), TcpAddrs(1, 2), kAddressTtl);
  clock.Advance(kRecentlyConnectedAddrTtl + 1s);
  ps.GarbageCollect([&](const PeerId& p) { return p == PeerId::FromPublicKey(connected); });
  const auto peers = ps.Peers();
  EXPECT_EQ(std::count(peers.begin(), peers.end(), PeerId::FromPublicKey(gone)), 0);
  EXPECT_TRUE(ps.Protocols(PeerId::FromPublicKey(gone)).empty());
  EXPECT_EQ(ps.Protocols(PeerId::FromPublicKey(connected)).size(), 1u);
  EXPECT_EQ(ps.Addrs(PeerId::FromPublicKey(reachable)), TcpAddrs(1, 2));
}

}  // namespace
}  // namespace kestrune::p2p
