#pragma once

// Keeps the directory's records alive in the DHT: every interval (12 hours
// in the node) it puts each registered channel handle back under its key
// and asks the user registry to do the same for its records. Handles of
// channels nobody on this node subscribes to are left to expire, so a node
// stops vouching for channels its users have abandoned.
//
// The collaborators are plain functions so that this module needs neither
// the DHT nor the user registry; they are called from the republisher's own
// thread and may block (within the timeout they are given).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/encoding.h"
#include "lib/base/error.h"

namespace kestrune::handles {

class ChannelHandleStore;

class Republisher {
 public:
  using Timeout = std::chrono::milliseconds;
  struct Deps {
    // Puts `value` into the DHT under `key`.
    std::function<Status(const std::string& key, const Bytes& value, Timeout timeout)> put;
    // Absent: no handles are republished.
    ChannelHandleStore* handles = nullptr;
    // The user registry's RepublishAll. Absent: skipped.
    std::function<Status(Timeout timeout)> republish_users;
    // Subscriptions on this node to a channel. Absent: every handle is
    // republished; an error counts as "has subscribers".
    std::function<Result<uint64_t>(std::string_view channel_id)> count_channel;
  };

  static constexpr Timeout kPutTimeout = std::chrono::seconds(5);
  static constexpr Timeout kUsersTimeout = std::chrono::seconds(10);

  // `clock` must outlive the republisher.
  Republisher(Deps deps, std::chrono::nanoseconds interval, const Clock& clock = SystemClock::Instance());
  ~Republisher();
  Republisher(const Republisher&) = delete;
  Republisher& operator=(const Republisher&) = delete;

  // Starts the thread: one pass at once, then one per interval. Passes never
  // overlap; a tick that falls during a pass is dropped. Starting twice does
  // nothing.
  void Start();
  // Ends the thread after the pass in progress, if any. Idempotent.
  void Stop();

  // One pass, on the caller's thread. Failures are logged only.
  void RunOnce();

 private:
  Deps deps_;
  std::chrono::nanoseconds interval_;
  const Clock& clock_;
  std::jthread thread_;
};

}  // namespace kestrune::handles
