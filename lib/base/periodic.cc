#include "lib/base/periodic.h"

namespace kestrune {

PeriodicJob::PeriodicJob(const Clock& clock, std::chrono::nanoseconds interval, std::function<void()> run,
                         Missed missed) {
  const auto step = std::chrono::duration_cast<Clock::TimePoint::duration>(interval);
  // The first deadline is fixed here, not when the thread first runs, so
  // that time moved right after construction counts.
  const Clock::TimePoint first = clock.Now() + step;
  const bool hold_one = missed == Missed::kRunOnce;
  thread_ = std::jthread([&clock, step, first, hold_one, run = std::move(run)](std::stop_token stop) {
    Clock::TimePoint next = first;
    while (clock.WaitUntil(next, stop)) {
      next += step;  // the tick that woke us is taken
      for (;;) {
        run();
        // Ticks that fell during the run are dropped, keeping the cadence;
        // with kRunOnce one of them runs at once.
        const auto now = clock.Now();
        if (next > now) break;
        while (next <= now) next += step;
        if (!hold_one || stop.stop_requested()) break;
      }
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
