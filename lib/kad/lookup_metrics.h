#pragma once

#include "lib/metrics/metrics.h"

namespace kestrune::kad {

// Seconds each iterative lookup of this process took, from its first
// query to its result (lookup.cc).
metrics::Histogram& LookupLatency();

}  // namespace kestrune::kad
