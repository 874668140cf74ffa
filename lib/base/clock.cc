#include "lib/base/clock.h"

namespace kestrune {

bool SystemClock::WaitUntil(TimePoint t, std::stop_token stop) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    const auto left = t - Now();
    if (left <= TimePoint::duration::zero()) return true;
    // Wake at least every second: the wall clock may be set while we sleep.
    const auto step = std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(1));
    if (cv.wait_for(lock, stop, step, [&] { return stop.stop_requested(); })) return false;
  }
}

SystemClock& SystemClock::Instance() {
  static SystemClock clock;
  return clock;
}

}  // namespace kestrune
