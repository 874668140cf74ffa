#pragma once

// How group commits go, over every database of the process: calls per
// commit and the time from taking a group to its durable commit.

#include <array>

#include "lib/metrics/metrics.h"

namespace kestrune::kv {

inline constexpr std::array<double, 9> kBatchSizeBounds = {1, 2, 4, 8, 16, 32, 64, 128, 256};

struct GroupCommitMetrics {
  metrics::Histogram batch_size{kBatchSizeBounds};
  metrics::Histogram commit_seconds{metrics::kLatencySeconds};
};

GroupCommitMetrics& GroupCommits();

}  // namespace kestrune::kv
