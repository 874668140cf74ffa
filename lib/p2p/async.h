#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

// Asio vocabulary shared by the host's parts (internal to lib/p2p).
namespace kestrune::p2p {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// Expected failures (a closed socket, a cancelled timer) come back as values.
inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Deadlines kept in atomics: nanoseconds since the steady clock's epoch.
constexpr int64_t kNoDeadline = INT64_MAX;
inline int64_t ToNs(TimePoint t) { return t.time_since_epoch().count(); }
inline TimePoint FromNs(int64_t ns) { return TimePoint(SteadyClock::duration(ns)); }
// Wakes a timer-based wait at `ns`, or never.
inline TimePoint WakeAt(int64_t ns) { return ns == kNoDeadline ? TimePoint::max() : FromNs(ns); }

// The text of an exception that escaped a task.
std::string DescribeException(std::exception_ptr e);

// Completion for tasks spawned with co_spawn whose result nobody awaits. An
// exception that escapes the task is logged ("p2p: <what> failed: <text>")
// and `on_error` runs, on the task's executor; the thread goes on serving
// every other connection. (Asio's `detached` would drop it without a trace.)
struct LogFailure {
  const char* what;
  std::function<void()> on_error = {};
  void operator()(std::exception_ptr e) const;
};

// Runs `on_expiry` once the deadline passes unless disarmed first; callers
// close the socket under a pending operation with it. The deadline is asked
// for again when the timer fires, so it may move later while armed. Lives
// and fires on one strand.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, std::function<TimePoint()> deadline, std::function<void()> on_expiry);
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void Disarm();

 private:
  struct State;
  static void Arm(const std::shared_ptr<State>& st);
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::p2p
