#include "lib/kad/stores.h"

#include <gtest/gtest.h>

#include "lib/kad/dht.h"
#include "lib/p2p/keys.h"

namespace kestrune::kad {
namespace {

using namespace std::chrono_literals;
p2p::PeerId NewPeer() { return p2p::PeerId::FromPublicKey(*p2p::PrivateKey::GenerateEd25519().GetPublic()); }
Bytes K(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(KadRecordStore, BoundsCountAndBytesAndExpires) {
  ManualClock clock;
  RecordStore s(clock, 36h, /*max_count=*/2, /*max_bytes=*/20);
  EXPECT_TRUE(s.Put(K("a"), K("12345")));
  EXPECT_TRUE(s.Put(K("b"), K("12345")));
  auto full = s.Put(K("c"), K("1"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error() == kErrStoreFull);
  EXPECT_EQ(full.error().Text(), "record store: store full");
  EXPECT_TRUE(s.Put(K("a"), K("123456789")));  // replacing counts the difference
  EXPECT_FALSE(s.Put(K("a"), K("12345678901234")));
  ASSERT_TRUE(s.Get(K("a")));
  EXPECT_EQ(s.Get(K("a"))->value, K("123456789"));
  EXPECT_FALSE(s.Get(K("a"))->time_received.empty());
  clock.Advance(36h);
  EXPECT_FALSE(s.Get(K("a")));
  EXPECT_TRUE(s.Put(K("c"), K("1")));  // expired values made room
  EXPECT_EQ(s.Size(), 1u);
}

TEST(KadProviderStore, RenewsBoundsAndExpiresAfter48Hours) {
  ManualClock clock;
  ProviderStore s(clock, 48h, /*max_per_key=*/2, /*max_total=*/3);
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

}  // namespace
}  // namespace kestrune::kad
