#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "lib/base/clock.h"

namespace kestrune {

// PeriodicJob runs `run` every `interval` on its own thread, measured on an
// injectable clock. Nothing runs at start: the first run comes one full
// interval after construction. Runs never overlap; what happens to the ticks
// that fall while one runs is `missed`. Destruction (or Stop) ends the job
// after the run in progress, if any.
class PeriodicJob {
 public:
  enum class Missed {
    kDrop,     // dropped: the next run comes at the next tick
    kRunOnce,  // one of them is held: another run follows at once
  };
  PeriodicJob(const Clock& clock, std::chrono::nanoseconds interval, std::function<void()> run,
              Missed missed = Missed::kDrop);
  ~PeriodicJob();
  PeriodicJob(const PeriodicJob&) = delete;
  PeriodicJob& operator=(const PeriodicJob&) = delete;

  void Stop();

 private:
  std::jthread thread_;
};

}  // namespace kestrune
