#include "lib/base/periodic.h"

namespace kestrune {

PeriodicJob::PeriodicJob(const Clock& clock, std::chrono::nanoseconds interval, std::function<void()> run) {
  const auto step = std::chrono::duration_cast<Clock::TimePoint::duration>(interval);
  // The first deadline is fixed here, not when the thread first runs, so
  // that time moved right after construction counts.
  const Clock::TimePoint first = clock.Now() + step;
  thread_ = std::jthread([&clock, step, first, run = std::move(run)](std::stop_token stop) {
    Clock::TimePoint next = first;
    while (clock.WaitUntil(next, stop)) {
      run();
      // Keep the cadence; runs that were missed while one ran are dropped.
      const auto now = clock.Now();
      do {
        next += step;
      } while (next <= now);
    }
  });
}

PeriodicJob::~PeriodicJob() { Stop(); }

void PeriodicJob::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace kestrune
