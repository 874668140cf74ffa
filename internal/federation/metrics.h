#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Per-peer counts of envelope copies sent to other nodes over the deliver
// stream, for the admin API. Process-wide, in memory only.
namespace kestrune::federation {

struct ForwardStat {
  int64_t sent = 0;
  int64_t failed = 0;
};

// Counts one attempt to `peer` (a peer ID text): sent when it ended without
// an error (a "not delivered" answer counts as sent), else failed.
void RecordForward(const std::string& peer, bool ok);
// A copy of every peer's counts.
std::map<std::string, ForwardStat> ForwardStats();
// Drops the counts of every peer not in `keep`.
void PruneForwardStats(const std::vector<std::string>& keep);

// Process totals, for /metrics: they survive PruneForwardStats, so they
// never go down. Queued counts copies put in the retry queue.
struct ForwardTotals {
  uint64_t sent = 0;
  uint64_t failed = 0;
  uint64_t queued = 0;
};
ForwardTotals ForwardTotalCounts();
void RecordQueued();

}  // namespace kestrune::federation
