/*
 * Gathers the figures for one admin snapshot. Storage, media, peer and message values are taken
 * from the caller's StatsDeps, while thread and memory numbers are read from the process at the
 * moment of the call. Reads that fail give 0 rather than an error, so a snapshot is still filled
 * in.
 */
#include "internal/adminapi/stats.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace kestrune::adminapi {
namespace {

// A "Name:   value kB"-style line of /proc/self/status, as a number.
int64_t StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the prefix, so a longer field name that merely starts with `name` does
    // not match.
    if (line.rfind(name + ":", 0) != 0) continue;
    try {
      // stoll skips the leading blanks and stops at the unit, so "   1234 kB" gives 1234.
      return std::stoll(line.substr(name.size() + 1));
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

int64_t FileBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

ProcessMemory ReadProcessMemory() {
  ProcessMemory m;
  m.threads = std::max<int64_t>(1, StatusField("Threads"));
  const struct mallinfo2 mi = mallinfo2();
  // Blocks that malloc maps directly are counted in hblkhd and not in arena, so they are added to
  // both totals.
  m.alloc_bytes = mi.uordblks + mi.hblkhd;
  m.sys_bytes = mi.arena + mi.hblkhd;
  if (m.sys_bytes == 0) {
    // Another allocator (a sanitizer's) keeps its own books: the
    // process's anonymous memory stands for both.
    m.sys_bytes = static_cast<uint64_t>(StatusField("RssAnon")) * 1024;
    if (m.alloc_bytes == 0) m.alloc_bytes = m.sys_bytes;
  }
  return m;
}

Snapshot CollectStats(StatsDeps& deps, const Clock& clock) {
  Snapshot s;
  s.storage = deps.StorageStats();
  s.media.used_bytes = deps.MediaUsed();
  s.media.limit_bytes = deps.MediaLimit();
  s.process.version = deps.Version();
  const int64_t start = deps.StartUnix();
  // An unset start time gives 0, and so does a clock that was set back behind it.
  s.process.uptime_sec = start > 0 ? std::max<int64_t>(0, clock.UnixSeconds() - start) : 0;
  const ProcessMemory mem = ReadProcessMemory();
  s.process.num_tasks = mem.threads;
  s.process.alloc_bytes = mem.alloc_bytes;
  s.process.sys_bytes = mem.sys_bytes;
  s.online.count = deps.OnlineCount();
  s.dht.id = deps.DhtId();
  s.dht.peer_count = deps.PeerCount();
  s.dht.bootstrapped = s.dht.peer_count > 0;
  s.messages = deps.Messages();
  return s;
}

}  // namespace kestrune::adminapi
