#include "internal/federation/deliver_limits.h"

#include <gtest/gtest.h>

#include "lib/p2p/keys.h"

namespace kestrune::federation {
namespace {

using namespace std::chrono_literals;
p2p::PeerId NewPeer() { return p2p::PeerId::FromPublicKey(*p2p::PrivateKey::GenerateEd25519().GetPublic()); }

TEST(InflightBudget, PeersShareOneBudgetEachWithinItsShare) {
  InflightBudget budget(/*total=*/100, /*per_peer=*/60);
  const auto p1 = NewPeer(), p2 = NewPeer(), p3 = NewPeer();
  auto a = budget.Open(p1);
  auto b = budget.Open(p1);
  EXPECT_TRUE(a.Grow(50));
  EXPECT_FALSE(b.Grow(20)) << "the share counts all of the peer's streams";
  EXPECT_EQ(b.Held(), 0u);
  EXPECT_TRUE(b.Grow(10));
  auto c = budget.Open(p2);
  EXPECT_TRUE(c.Grow(40));
  EXPECT_EQ(budget.InUse(), 100u);
  auto d = budget.Open(p3);
  EXPECT_FALSE(d.Grow(1)) << "the budget is spent";
  a.Release();
  EXPECT_EQ(budget.InUse(p1), 10u);
  EXPECT_TRUE(d.Grow(1));
  {
    auto moved = std::move(c);
    EXPECT_EQ(moved.Held(), 40u);
    c.Release();  // the moved-from hold gives back nothing
    EXPECT_EQ(budget.InUse(), 51u);
  }
  EXPECT_EQ(budget.InUse(p2), 0u) << "gone with the hold";
  b.Release();
  d.Release();
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(ContactRate, EachPairAndClassHasItsHour) {
  ManualClock clock;
  ContactRate rate(clock, {/*requests=*/2, /*contacts=*/3, /*pairs per peer=*/2, /*pairs=*/3});
  using V = ContactRate::Verdict;
  const auto p1 = NewPeer(), p2 = NewPeer(), p3 = NewPeer();
  EXPECT_EQ(rate.Take(p1, "r1", true), V::kTaken);
  EXPECT_EQ(rate.Take(p1, "r1", true), V::kTaken);
  EXPECT_EQ(rate.Take(p1, "r1", true), V::kOverRate);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rate.Take(p1, "r1", false), V::kTaken) << "its own count";
  EXPECT_EQ(rate.Take(p1, "r1", false), V::kOverRate);
  rate.GiveBack(p1, "r1", true);
  EXPECT_EQ(rate.Take(p1, "r1", true), V::kTaken) << "an envelope not delivered gave its place back";

  EXPECT_EQ(rate.Take(p1, "r2", true), V::kTaken);
  EXPECT_EQ(rate.Take(p1, "r3", true), V::kNoRoom) << "the peer's pairs";
  EXPECT_EQ(rate.Take(p2, "r1", true), V::kTaken) << "another peer to the same recipient";
  EXPECT_EQ(rate.Take(p3, "r1", true), V::kNoRoom) << "all pairs";
  EXPECT_EQ(rate.Pairs(), 3u);

  clock.Advance(59min);
  EXPECT_EQ(rate.Take(p1, "r1", true), V::kOverRate);
  clock.Advance(1min);
  EXPECT_EQ(rate.Take(p1, "r1", true), V::kTaken) << "a new hour";
  EXPECT_EQ(rate.Take(p3, "r1", true), V::kTaken) << "ended hours made room";
}

}  // namespace
}  // namespace kestrune::federation
