#pragma once

// SpaceGuard: whether the node's databases may take more data, asked by
// every write that adds some before it starts, so that a full disk is
// reached by nobody: neither by clients (who get "storage_full") nor by the
// writes that must still go through when it is close (acknowledgements,
// deletes and purges, which never ask and need little or no new space).
//
// It knows every database file (each Db opened with Options::space) and the
// volume each lives on (files at option paths may be on other volumes than
// the storage directory). A write is refused when
//   - it would take its file's volume below the reserve: the bytes it needs
//     beyond the free pages inside its own file (LMDB reuses those before
//     the file grows) must leave `reserve_bytes` free on the volume. Only
//     small writes are sure to fit in free pages: LMDB keeps a large value
//     on a run of consecutive pages, which the free ones may not offer, so
//     a write above kLargestInFileWrite counts as growing the file whole;
//   - with a budget, the data held by all the files together (pages in use,
//     not file sizes: files never shrink, but freed pages are used again)
//     would pass `budget_bytes`.
//
// Asking costs one short lock and no system call: the figures are measured
// by Refresh, which the node runs every second. Bytes admitted since keep
// counting until the refresh after next, so a burst between two refreshes
// cannot pass the limits, and a write still committing while a refresh
// measures is not forgotten.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/kv/kv.h"

namespace kestrune::kv {

struct SpaceLimits {
  // Free space kept on every volume holding a database.
  uint64_t reserve_bytes = uint64_t{1} << 30;
  // The most data all the databases together may hold; 0 is no budget.
  uint64_t budget_bytes = 0;
};

// Where the guard's figures come from: the files and the volumes
// themselves, or a test's own.
class SpaceProbe {
 public:
  virtual ~SpaceProbe() = default;
  virtual Result<Db::FileSpace> File(const Db& db) = 0;
  // Bytes an unprivileged writer may still use on the volume of `path`.
  virtual Result<uint64_t> Available(const std::string& path) = 0;
};

// Db::Measure and statvfs(2).
std::unique_ptr<SpaceProbe> SystemSpaceProbe();

class SpaceGuard {
 public:
  // What one write is charged beyond its own bytes: the pages LMDB copies
  // on the way to a leaf and its bookkeeping.
  static constexpr uint64_t kWriteOverhead = 16 << 10;
  // The largest write the free pages inside a file are counted for.
  static constexpr uint64_t kLargestInFileWrite = 64 << 10;

  explicit SpaceGuard(SpaceLimits limits, std::unique_ptr<SpaceProbe> probe = SystemSpaceProbe());
  SpaceGuard(const SpaceGuard&) = delete;
  SpaceGuard& operator=(const SpaceGuard&) = delete;

  // Called by Db::Open and ~Db (Options::space). Watch measures the file
  // and its volume at once.
  void Watch(const Db& db);
  void Forget(const Db& db);

  // Measures every file and volume again. A figure that cannot be measured
  // keeps its last value; a file or volume never measured adds nothing
  // (the bytes admitted to it still count against the budget).
  // Returns what is full now ("" when nothing is), for the operator's log.
  std::string Refresh();

  // Whether `db` may take a write of about `bytes`; kErrStorageFull (and a
  // counted refusal) when not. Admitted bytes are counted as described
  // above. A database the guard does not watch always has room.
  Status Room(const Db& db, uint64_t bytes);

  const SpaceLimits& Limits() const { return limits_; }

 private:
  struct Volume {
    uint64_t device = 0;
    std::string path;  // a file on it, for statvfs
    bool known = false;
    uint64_t available = 0;
    uint64_t growth[2] = {0, 0};  // admitted bytes that grow files, per generation
  };
  struct File {
    const Db* db = nullptr;
    std::string path;
    bool known = false;
    Db::FileSpace space;
    uint64_t added[2] = {0, 0};  // admitted bytes, per generation
  };
  Volume* VolumeOf(uint64_t device);  // mu_ held
  std::string FullNow() const;        // mu_ held

  const SpaceLimits limits_;
  const std::unique_ptr<SpaceProbe> probe_;
  // Held while the probe runs, so a Db is never forgotten (and destroyed)
  // under a measurement; Room never takes it.
  std::mutex measure_mu_;
  mutable std::mutex mu_;
  std::vector<File> files_;
  std::vector<Volume> volumes_;
  uint64_t added_total_[2] = {0, 0};
  int gen_ = 0;
};

}  // namespace kestrune::kv
