#include "lib/kad/stores.h"

#include <gtest/gtest.h>

#include "lib/kad/dht.h"
#include "lib/limits/refusals.h"
#include "lib/p2p/keys.h"

namespace kestrune::kad {
namespace {

using namespace std::chrono_literals;
using limits::Refusal;
p2p::PeerId NewPeer() { return p2p::PeerId::FromPublicKey(*p2p::PrivateKey::GenerateEd25519().GetPublic()); }
Bytes K(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(KadRecordStore, BoundsCountAndBytesAndExpires) {
  ManualClock clock;
  const auto peer = NewPeer();
  RecordStore s(clock, 36h, {/*max_count=*/2, /*max_bytes=*/20, /*shares beyond the totals=*/3, 30}, NewPeer());
  EXPECT_TRUE(s.Put(K("a"), K("12345"), peer));
  EXPECT_TRUE(s.Put(K("b"), K("12345"), peer));
  auto full = s.Put(K("c"), K("1"), peer);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error() == kErrStoreFull);
  EXPECT_EQ(full.error().Text(), "record store: store full");
  EXPECT_TRUE(s.Put(K("a"), K("123456789"), peer));  // replacing counts the difference
  EXPECT_FALSE(s.Put(K("a"), K("12345678901234"), peer));
  ASSERT_TRUE(s.Get(K("a")));
  EXPECT_EQ(s.Get(K("a"))->value, K("123456789"));
  EXPECT_FALSE(s.Get(K("a"))->time_received.empty());
  clock.Advance(36h);
  EXPECT_FALSE(s.Get(K("a")));
  EXPECT_TRUE(s.Put(K("c"), K("1"), peer));  // expired values made room
  EXPECT_EQ(s.Size(), 1u);
}

// Each value is charged to the peer that put it (a renewal of the same
// value stays with the first), this node's own to nobody.
TEST(KadRecordStore, EachPeerHoldsOnlyItsShare) {
  ManualClock clock;
  const auto self = NewPeer(), p1 = NewPeer(), p2 = NewPeer();
  // Shares: 2 values and 12 bytes; every value below is 6 bytes with its key.
  RecordStore s(clock, 36h, {/*max_count=*/10, /*max_bytes=*/100, 2, 12}, self);
  const uint64_t refused = limits::RefusedCount(Refusal::kDhtValuesPerPeer);
  EXPECT_TRUE(s.Put(K("a"), K("aaaaa"), p1));
  EXPECT_TRUE(s.Put(K("b"), K("bbbbb"), p1));
  auto beyond = s.Put(K("c"), K("ccccc"), p1);
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(beyond.error() == kErrStoreFull);
  EXPECT_EQ(beyond.error().Text(), "record store: peer: store full");
  EXPECT_EQ(limits::RefusedCount(Refusal::kDhtValuesPerPeer), refused + 1);
  EXPECT_FALSE(s.Put(K("a"), K("aaaaaa"), p1)) << "its own value grown past its byte share";
  EXPECT_TRUE(s.Put(K("a"), K("aaaa"), p1)) << "its own value replaced within its share";

  EXPECT_TRUE(s.Put(K("c"), K("ccccc"), p2)) << "another peer is not held back";
  EXPECT_TRUE(s.Put(K("c"), K("ccccc"), p1)) << "the same value only renews p2's";
  EXPECT_TRUE(s.Put(K("a"), K("AAAAA"), p2)) << "another value moves the key to p2";
  EXPECT_TRUE(s.Put(K("d"), K("ddddd"), p1)) << "so p1 has room again";
  EXPECT_FALSE(s.Put(K("e"), K("eeeee"), p2));
  for (const char* k : {"s1", "s2", "s3", "s4"}) EXPECT_TRUE(s.Put(K(k), K("self"), self)) << "no share for self";
  EXPECT_EQ(limits::RefusedCount(Refusal::kDhtValuesPerPeer), refused + 3);

  clock.Advance(36h);
  EXPECT_TRUE(s.Put(K("e"), K("eeeee"), p1));
  EXPECT_TRUE(s.Put(K("f"), K("fffff"), p1)) << "expired values gave the share back";
}

TEST(KadProviderStore, RenewsBoundsAndExpiresAfter48Hours) {
  ManualClock clock;
  ProviderStore s(clock, 48h, /*max_per_key=*/2, {/*max_count=*/3, 0, 3, 0}, NewPeer());
  const auto p1 = NewPeer(), p2 = NewPeer(), p3 = NewPeer();
  EXPECT_TRUE(s.Add(K("x"), p1));
  clock.Advance(1h);
  EXPECT_TRUE(s.Add(K("x"), p2));
  EXPECT_EQ(s.Get(K("x")), (std::vector<p2p::PeerId>{p2, p1}));  // most recently renewed first
  EXPECT_FALSE(s.Add(K("x"), p3));                              // key full
  EXPECT_TRUE(s.Add(K("y"), p3));
  EXPECT_FALSE(s.Add(K("z"), p3));  // store full
  clock.Advance(2h);
  EXPECT_TRUE(s.Add(K("x"), p1));  // a renewal always fits
  clock.Advance(46h);
  EXPECT_EQ(s.Get(K("x")), (std::vector<p2p::PeerId>{p1}));  // p2 (added at 1 h) is gone; p1 was renewed at 3 h
  clock.Advance(2h);
  EXPECT_TRUE(s.Get(K("x")).empty());
  EXPECT_TRUE(s.Add(K("z"), p3));
}

// One peer announcing itself for key after key stops at its share; other
// peers, and this node's own records, still go in.
TEST(KadProviderStore, AFloodStopsAtThePeersShareAndOwnRecordsAlwaysFit) {
  ManualClock clock;
  const auto self = NewPeer(), flood = NewPeer(), honest = NewPeer();
  ProviderStore s(clock, 48h, /*max_per_key=*/2, {/*max_count=*/4, 0, /*per peer=*/2, 0}, self);
  const uint64_t refused = limits::RefusedCount(Refusal::kDhtProvidersPerPeer);
  EXPECT_TRUE(s.Add(K("k1"), flood));
  EXPECT_TRUE(s.Add(K("k2"), flood));
  auto beyond = s.Add(K("k3"), flood);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().Text(), "provider store: peer: store full");
  EXPECT_EQ(limits::RefusedCount(Refusal::kDhtProvidersPerPeer), refused + 1);
  EXPECT_TRUE(s.Add(K("k1"), flood)) << "a renewal at the share";

  EXPECT_TRUE(s.Add(K("k1"), honest));
  EXPECT_TRUE(s.Add(K("k3"), honest));
  EXPECT_FALSE(s.Add(K("k4"), NewPeer())) << "the store is full";
  // Ours: beside a key's two providers and in a full store.
  clock.Advance(1s);
  EXPECT_TRUE(s.Add(K("k1"), self));
  EXPECT_TRUE(s.Add(K("k4"), self));
  EXPECT_EQ(s.Get(K("k1")).front(), self);
  EXPECT_EQ(s.Get(K("k4")), std::vector<p2p::PeerId>{self});
  EXPECT_EQ(s.Size(), 6u);
  EXPECT_EQ(limits::RefusedCount(Refusal::kDhtProvidersPerPeer), refused + 1) << "only the flood's record counts";

  clock.Advance(48h);
  EXPECT_TRUE(s.Add(K("k5"), flood));
  EXPECT_TRUE(s.Add(K("k6"), flood)) << "expired records gave the share back";
  EXPECT_EQ(s.Size(), 2u);
}

}  // namespace
}  // namespace kestrune::kad
