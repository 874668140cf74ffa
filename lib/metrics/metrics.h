#pragma once

// Counters and histograms cheap enough for the hot paths: one
// relaxed atomic add per event, no lock, no allocation. Nothing here knows
// the exposition format (exposition.h renders them), so this header stays
// light enough for the gateway's per-frame code to include.

#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrune::metrics {

// Only ever goes up (a Prometheus counter). Figures that go up and down
// (clients connected, rooms) are read from their owners when scraped.
class Counter {
 public:
  void Inc(uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Counters by one label whose values form a fixed table known when the
// program is built (frame types, failure reasons): slot i counts label
// value i of the table, so an increment is an index, never a lookup.
template <size_t N>
class CounterArray {
 public:
  static constexpr size_t kSize = N;
  void Inc(size_t i, uint64_t n = 1) noexcept {
    assert(i < N);
    slots_[i].Inc(n);
  }
  uint64_t Value(size_t i) const noexcept { return slots_[i].Value(); }

 private:
  std::array<Counter, N> slots_;
};

// Observations counted into fixed buckets: bucket i holds the values
// v <= bounds[i] that no earlier bucket took, the last one (le="+Inf") the
// rest. Bounds ascend and must outlive the histogram (a constexpr table).
// Counts are kept per bucket, not cumulatively, so an observation is one
// add; the renderer sums them.
class Histogram {
 public:
  static constexpr size_t kMaxBounds = 24;

  explicit Histogram(std::span<const double> bounds) noexcept : bounds_(bounds) {
    assert(bounds.size() <= kMaxBounds);
  }

  void Observe(double v) noexcept {
    size_t i = 0;
    while (i < bounds_.size() && v > bounds_[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
  }

  std::span<const double> Bounds() const noexcept { return bounds_; }
  // Observations in bucket i alone (i == Bounds().size() is the +Inf one).
  uint64_t BucketCount(size_t i) const noexcept { return buckets_[i].load(std::memory_order_relaxed); }
  double Sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

 private:
  std::span<const double> bounds_;
  std::array<std::atomic<uint64_t>, kMaxBounds + 1> buckets_{};
  std::atomic<double> sum_{0};
};

// Bucket bounds in seconds for operations between a fraction of a
// millisecond (a cached read) and seconds (a commit on a slow disk, a DHT
// lookup across the network).
inline constexpr std::array<double, 14> kLatencySeconds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                           0.025,  0.05,    0.1,    0.25,  0.5,   1,     2.5};

// Seconds since `start` on a steady clock, for Observe.
template <class TimePoint>
double SecondsSince(TimePoint start) {
  using namespace std::chrono;
  return duration<double>(TimePoint::clock::now() - start).count();
}

}  // namespace kestrune::metrics
