#include "cmd/node/process.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "lib/log/log.h"

namespace kestrune::node {

// Runs an io_context until it is stopped. A handler that throws is logged
// and the thread goes on serving the others.
void RunLogged(boost::asio::io_context& io, std::string_view what) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::Printf("{}: unexpected error: {}", what, e.what());
    } catch (...) {
      log::Printf("{}: unexpected error", what);
    }
  }
}

// Many clients each hold a socket: take every file descriptor the system
// allows this process.
void RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Messages of hundreds of KiB (envelopes, media, backups) pass through
// transient buffers. By default glibc raises its mmap threshold after the
// first such buffer is freed and from then on keeps them in the allocating
// thread's arena, so the memory a burst leaves behind grows with the number
// of threads (one arena each). A fixed threshold sends every buffer of
// 128 KiB or more back to the system when it is freed; small allocations,
// the hot path, are untouched (the group commit avoids LMDB's nested
// transactions, whose 3 MiB of page lists each would be a mapping of its
// own). The heap grows 1 MiB at a time (each step is a system call, and
// thousands of connecting clients take many steps) and gives back what lies
// free above 2 MiB.
void TuneAllocator() {
  (void)mallopt(M_MMAP_THRESHOLD, 128 << 10);
  (void)mallopt(M_TOP_PAD, 1 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 2 << 20);
}

// The cores this process may run on: its affinity mask (a cpuset, taskset),
// not every core the machine has. More network threads than cores only add
// wake-ups: each handler a thread takes may wake another.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void Closers::RunAll() {
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    log::Printf("shutdown: {}", it->first);
    it->second();
  }
  steps_.clear();
}

}  // namespace kestrune::node
