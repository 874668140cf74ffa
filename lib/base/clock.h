#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace kestrune {

// Clock is the injectable wall clock. Production code takes a Clock& so tests
// can move time instead of sleeping.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks until Now() >= t (true) or a stop is requested (false).
  virtual bool WaitUntil(TimePoint t, std::stop_token stop) const = 0;

  int64_t UnixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  int64_t UnixMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(TimePoint t, std::stop_token stop) const override;
  static SystemClock& Instance();
};

// ManualClock only moves when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000))) : now_(start) {}
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool WaitUntil(TimePoint t, std::stop_token stop) const override {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, stop, [&] { return now_ >= t; });
  }
  void Advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    }
    cv_.notify_all();
  }
  void Set(TimePoint t) {
    {
      std::lock_guard lock(mu_);
      now_ = t;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  TimePoint now_;
};

}  // namespace kestrune
