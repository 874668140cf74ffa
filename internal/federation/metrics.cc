#include "internal/federation/metrics.h"

#include <algorithm>
#include <mutex>

#include "lib/metrics/metrics.h"

namespace kestrune::federation {
namespace {

struct Counters {
  std::mutex mu;
  std::map<std::string, ForwardStat> by_peer;
  metrics::Counter sent, failed, queued;
};

Counters& Global() {
  static Counters c;
  return c;
}

}  // namespace

void RecordForward(const std::string& peer, bool ok) {
  Counters& c = Global();
  (ok ? c.sent : c.failed).Inc();
  std::lock_guard lock(c.mu);
  ForwardStat& s = c.by_peer[peer];
  ++(ok ? s.sent : s.failed);
}

std::map<std::string, ForwardStat> ForwardStats() {
  Counters& c = Global();
  std::lock_guard lock(c.mu);
  return c.by_peer;
}

void PruneForwardStats(const std::vector<std::string>& keep) {
  Counters& c = Global();
  std::lock_guard lock(c.mu);
  std::erase_if(c.by_peer, [&](const auto& e) { return std::find(keep.begin(), keep.end(), e.first) == keep.end(); });
}

ForwardTotals ForwardTotalCounts() {
  const Counters& c = Global();
  return {c.sent.Value(), c.failed.Value(), c.queued.Value()};
}

void RecordQueued() { Global().queued.Inc(); }

}  // namespace kestrune::federation
