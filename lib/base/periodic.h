#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "lib/base/clock.h"

namespace kestrune {

// PeriodicJob runs `run` every `interval` on its own thread, measured on an
// injectable clock. Nothing runs at start: the first run comes one full
// interval after construction. Destruction (or Stop) ends the job after the
// run in progress, if any.
class PeriodicJob {
 public:
  PeriodicJob(const Clock& clock, std::chrono::nanoseconds interval, std::function<void()> run);
  ~PeriodicJob();
  PeriodicJob(const PeriodicJob&) = delete;
  PeriodicJob& operator=(const PeriodicJob&) = delete;

  void Stop();

 private:
  std::jthread thread_;
};

}  // namespace kestrune
