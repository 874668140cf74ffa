#pragma once

#include <cstdint>
#include <string>

#include "internal/adminapi/deps.h"
#include "lib/base/clock.h"

namespace kestrune::adminapi {

// The snapshot from `deps`, with the process figures read now.
Snapshot CollectStats(StatsDeps& deps, const Clock& clock = SystemClock::Instance());

// Size of the file at `path` in bytes; 0 when it cannot be examined.
int64_t FileBytes(const std::string& path);

// The process's threads (at least 1), heap bytes in use and memory taken
// from the system for it.
struct ProcessMemory {
  int64_t threads = 1;
  uint64_t alloc_bytes = 0;
  uint64_t sys_bytes = 0;
};
ProcessMemory ReadProcessMemory();

}  // namespace kestrune::adminapi
