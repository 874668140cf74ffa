#include "internal/wsapi/used_token_cache.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/encoding.h"

namespace kestrune::wsapi {
namespace {

using std::chrono::seconds;

TokenKey Key(uint32_t n) { return Sha256Sum16(std::to_string(n)); }

TEST(Sha256Sum16, FirstSixteenDigestBytes) {
  const TokenKey k = Sha256Sum16("abc");
  EXPECT_EQ(HexEncode(k), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(UsedTokenCache, MarkLivesUntilExpiryAndHitsDoNotRefresh) {
  ManualClock clock;
  UsedTokenCache cache(10, clock);
  EXPECT_FALSE(cache.SeenOrMark(Key(1), seconds(10)));
  clock.Advance(seconds(9));
  EXPECT_TRUE(cache.SeenOrMark(Key(1), seconds(10)));  // a hit does not extend the mark
  clock.Advance(seconds(1));
  EXPECT_FALSE(cache.SeenOrMark(Key(1), seconds(10)));  // expired at exactly +10: marked anew
  EXPECT_EQ(cache.Size(), 1u);
  clock.Advance(seconds(9));
  EXPECT_TRUE(cache.SeenOrMark(Key(1), seconds(10)));

  // Lifetimes beyond what a time point can hold saturate; negative ones are
  // expired from the start.
  EXPECT_FALSE(cache.SeenOrMark(Key(2), seconds(INT64_MAX)));
  clock.Advance(std::chrono::hours(24 * 365 * 200));
  EXPECT_TRUE(cache.SeenOrMark(Key(2), seconds(1)));
  EXPECT_FALSE(cache.SeenOrMark(Key(3), seconds(-5)));
  EXPECT_FALSE(cache.SeenOrMark(Key(3), seconds(INT64_MIN)));
  EXPECT_FALSE(cache.SeenOrMark(Key(3), seconds(1)));
}

TEST(UsedTokenCache, EvictsOldestMarkedEvenWhenLiveOrRecentlyHit) {
  ManualClock clock;
  UsedTokenCache cache(3, clock);
  for (uint32_t k : {1, 2, 3}) EXPECT_FALSE(cache.SeenOrMark(Key(k), seconds(100)));
  EXPECT_TRUE(cache.SeenOrMark(Key(1), seconds(100)));  // hit: key 1 stays the oldest
  EXPECT_FALSE(cache.SeenOrMark(Key(4), seconds(100)));  // evicts key 1
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_TRUE(cache.SeenOrMark(Key(2), seconds(100)));
  EXPECT_FALSE(cache.SeenOrMark(Key(1), seconds(100)));  // gone; re-marking evicts key 2
  EXPECT_FALSE(cache.SeenOrMark(Key(2), seconds(100)));

  // An expired key coming back frees its own slot; nothing else is evicted.
  UsedTokenCache small(2, clock);
  EXPECT_FALSE(small.SeenOrMark(Key(1), seconds(1)));
  EXPECT_FALSE(small.SeenOrMark(Key(2), seconds(100)));
  clock.Advance(seconds(2));
  EXPECT_FALSE(small.SeenOrMark(Key(1), seconds(1)));
  EXPECT_TRUE(small.SeenOrMark(Key(2), seconds(100)));
}

TEST(UsedTokenCache, FullNodeCapacity) {
  ManualClock clock;
  UsedTokenCache cache(UsedTokenCache::kDefaultCapacity, clock);
  for (uint32_t i = 0; i < UsedTokenCache::kDefaultCapacity; ++i) ASSERT_FALSE(cache.SeenOrMark(Key(i), seconds(3600)));
  EXPECT_FALSE(cache.SeenOrMark(Key(UINT32_MAX), seconds(3600)));
  EXPECT_EQ(cache.Size(), UsedTokenCache::kDefaultCapacity);
  EXPECT_TRUE(cache.SeenOrMark(Key(1), seconds(3600)));
  EXPECT_FALSE(cache.SeenOrMark(Key(0), seconds(3600)));  // the oldest live mark was evicted
}

TEST(UsedTokenCache, ConcurrentMarkersAgreeOnOneWinner) {
  ManualClock clock;
  UsedTokenCache cache(100, clock);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (uint32_t k = 0; k < 50; ++k) {
        if (!cache.SeenOrMark(Key(k), seconds(60))) ++winners;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(winners.load(), 50);
}

}  // namespace
}  // namespace kestrune::wsapi
