#pragma once

// Test support: wait for a condition that another thread brings about,
// polling, within a bound. Header-only; never used by the programs.

#include <chrono>
#include <thread>

namespace kestrune::testing {

template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
             std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace kestrune::testing
