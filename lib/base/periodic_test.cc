#include "lib/base/periodic.h"

#include <atomic>

#include <gtest/gtest.h>

#include "lib/base/test_wait.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& cond) { return testing::WaitFor(cond, 1s, 2ms); }

TEST(PeriodicJob, FirstRunOneIntervalAfterStartThenEveryInterval) {
  ManualClock clock;
  std::atomic<int> runs{0};
  PeriodicJob job(clock, 6h, [&] { ++runs; });

  clock.Advance(6h - 1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 0);  // nothing at start, nothing before the interval
  clock.Advance(1s);
  EXPECT_TRUE(WaitFor([&] { return runs == 1; }));
  clock.Advance(6h);
  EXPECT_TRUE(WaitFor([&] { return runs == 2; }));
  clock.Advance(24h);  // missed runs are not made up in a burst
  EXPECT_TRUE(WaitFor([&] { return runs == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 3);
}

// Ticks that fall during a long run: one more run follows at once, the
// rest are dropped, and the cadence goes on from the original grid.
TEST(PeriodicJob, RunOnceHoldsOneTickThatFellDuringARun) {
  ManualClock clock;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  PeriodicJob job(
      clock, 30s,
      [&] {
        if (++runs == 1) {
          while (!release) std::this_thread::sleep_for(1ms);
        }
      },
      PeriodicJob::Missed::kRunOnce);
  clock.Advance(30s);
  ASSERT_TRUE(WaitFor([&] { return runs == 1; }));
  clock.Advance(100s);  // three ticks fall while the first run is busy
  release = true;
  EXPECT_TRUE(WaitFor([&] { return runs == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 2);
  clock.Advance(19s);  // the grid: 30, 60, …, 150
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 2);
  clock.Advance(1s);
  EXPECT_TRUE(WaitFor([&] { return runs == 3; }));
}

TEST(PeriodicJob, StopEndsAWaitingJobPromptly) {
  std::atomic<int> runs{0};
  auto start = std::chrono::steady_clock::now();
  {
    PeriodicJob job(SystemClock::Instance(), 1h, [&] { ++runs; });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace kestrune
