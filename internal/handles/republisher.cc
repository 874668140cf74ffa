/*
 * Runs a background loop that puts the stored channel handles back into the DHT and then has the
 * user records republished. Start launches a thread that alternates RunOnce with a wait on the
 * clock, and Stop asks it to end and joins it. Neither locks thread_, so they must not be called
 * at the same time.
 */
#include "internal/handles/republisher.h"

#include <vector>

#include "internal/handles/store.h"
#include "internal/handles/validator.h"
#include "lib/log/log.h"

namespace kestrune::handles {

Republisher::Republisher(Deps deps, std::chrono::nanoseconds interval, const Clock& clock)
    : deps_(std::move(deps)), interval_(interval), clock_(clock) {}

// The loop uses the members through `this`, so it has to end before they are destroyed.
Republisher::~Republisher() { Stop(); }

void Republisher::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    auto next = clock_.Now();
    while (!stop.stop_requested()) {
      RunOnce();
      // The next tick after now: ticks missed during a long pass are dropped.
      const auto step = std::chrono::duration_cast<Clock::TimePoint::duration>(interval_);
      const auto now = clock_.Now();
      // With a step of 12h, a pass from 0h to 25h moves next to 36h. The test on step keeps a zero
      // or negative interval from looping here forever.
      do next += step;
      while (next <= now && step.count() > 0);
      if (!clock_.WaitUntil(next, stop)) return;
    }
  });
}

void Republisher::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Republisher::RunOnce() {
  if (deps_.handles != nullptr) {
    auto records = deps_.handles->ListAll();
    if (!records) {
      log::Printf("republisher: ListAll: {}", records.error().Text());
      // An unreadable store counts as empty, so the user records still get their turn.
      records = std::vector<ChannelHandleRecord>{};
    }
    for (const ChannelHandleRecord& rec : *records) {
      if (deps_.count_channel) {
        auto n = deps_.count_channel(rec.channel_id);
        if (n && *n == 0) continue;
      }
      if (!deps_.put) continue;
      const std::string key = std::string(kChannelHandleKeyPrefix) + rec.handle;
      const std::string text = json::Encode(rec);
      const Bytes value(text.begin(), text.end());
      if (auto st = deps_.put(key, value, kPutTimeout); !st) {
        log::Printf("republisher: channel handle {}: {}", rec.handle, st.error().Text());
      }
    }
  }
  if (deps_.republish_users) {
    if (auto st = deps_.republish_users(kUsersTimeout); !st) log::Printf("republisher: users: {}", st.error().Text());
  }
}

}  // namespace kestrune::handles
