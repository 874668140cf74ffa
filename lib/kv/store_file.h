#pragma once

// Read-only access to a database file for operators: page and key
// statistics, a walk over every entry, and a compacted copy. Works on the
// file of a running node: the environment is opened read-only with the
// node's own LMDB flags and reader table ("<file>-lock"), so the node's
// writer keeps the pages of our snapshot until we are done, and nothing is
// ever written to the data file. It never takes the node's exclusive lock on
// the data file, so a node may start or stop meanwhile.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/kv/kv.h"

namespace kestrune::kv {

// The file exists but is no whole LMDB data file (empty, text, truncated, a
// directory...).
inline constexpr ErrorId kErrNotAStore{"not a database file"};
// A copy's destination that exists already.
inline constexpr ErrorId kErrDestExists{"destination exists"};

// The pages of one B+tree.
struct PageUse {
  uint32_t depth = 0;
  uint64_t branch_pages = 0;
  uint64_t leaf_pages = 0;
  uint64_t overflow_pages = 0;
  uint64_t Total() const { return branch_pages + leaf_pages + overflow_pages; }
};

struct BucketStats {
  std::string name;
  uint64_t keys = 0;
  uint64_t key_bytes = 0;
  uint64_t value_bytes = 0;
  PageUse pages;
};

struct StoreStats {
  uint32_t page_size = 0;
  uint64_t map_size = 0;
  uint64_t last_page = 0;  // highest page number in use in the snapshot
  uint64_t file_size = 0;
  uint64_t txn_id = 0;      // the snapshot's transaction
  uint64_t free_pages = 0;  // on the free list: reused before the file grows, dropped by a compacted copy
  uint32_t readers = 0;     // reader slots in use, ours included
  uint32_t max_readers = 0;
  PageUse directory;                 // the tree of bucket names
  std::vector<BucketStats> buckets;  // in name order
  // Directory keys that are no bucket (plain keys, or names LMDB cannot open).
  std::vector<std::string> not_buckets;
};

// Tells, reading only the two meta pages, whether `path` is a whole LMDB
// data file: a regular file starting with two meta pages (magic 0xBEEFC0DE,
// data version 1) and long enough for every page the newer one says is in
// use. kErrNotAStore (with the reason in the text) otherwise; a file that
// cannot be opened at all is a plain error with the system's reason.
Status CheckStoreFile(const std::string& path);

// Receives a walk, bucket by bucket in name order, keys in order. Views are
// valid during the call only.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // Return false to skip the bucket's entries.
  virtual bool BeginBucket(std::string_view name, uint64_t entries) = 0;
  virtual void Visit(std::string_view bucket, const Entry& entry) = 0;
  // A directory key that cannot be opened as a bucket.
  virtual void NotABucket(std::string_view name, const Error& why) = 0;
};

class ReadOnlyDb {
 public:
  // CheckStoreFile, then opens the environment read-only.
  static Result<std::unique_ptr<ReadOnlyDb>> Open(const std::string& path);
  ~ReadOnlyDb();
  ReadOnlyDb(const ReadOnlyDb&) = delete;
  ReadOnlyDb& operator=(const ReadOnlyDb&) = delete;

  // Statistics of one snapshot; counts every key and value byte, so it reads
  // every leaf page.
  Result<StoreStats> Stats();
  // Every entry of every bucket, in one snapshot.
  Status Walk(WalkVisitor& visitor);
  // Writes a compacted copy of one snapshot (free pages left out) to `dest`,
  // which must not exist (kErrDestExists): into a temporary file beside it,
  // synced, then renamed to `dest` without replacing anything, so `dest`
  // only ever names a whole copy.
  Status CopyCompacted(const std::string& dest);

  const std::string& Path() const { return path_; }

 private:
  struct Env;
  ReadOnlyDb(std::string path, std::unique_ptr<Env> env);
  std::string path_;
  std::unique_ptr<Env> env_;
};

}  // namespace kestrune::kv
