#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

// kv: the embedded key-value store every database of the node sits on.
//
// One LMDB environment per database file (no sub-directory; LMDB keeps its
// reader table in "<file>-lock" beside it), opened with mode 0600 under an
// exclusive cross-process lock on the data file. Values live in named buckets
// with bytewise-ordered keys. Every operation is one transaction: View for
// reads (any number at once, each a consistent snapshot), Update for writes
// (one at a time, durable when it returns).
namespace kestrune::kv {

inline constexpr ErrorId kErrTimeout{"timeout"};
inline constexpr ErrorId kErrClosed{"database not open"};
inline constexpr ErrorId kErrBucketNotFound{"bucket not found"};
inline constexpr ErrorId kErrReadOnly{"tx not writable"};
inline constexpr ErrorId kErrMapFull{"map full"};
// A write the node has no room for: refused by the space guard (a volume
// under its reserve, the databases at their budget), or one the disk or the
// map could not take. The text is the reason clients are given.
inline constexpr ErrorId kErrStorageFull{"storage_full"};

class SpaceGuard;

struct Options {
  // How long Open waits for another process to release the file lock.
  // std::nullopt waits without limit.
  std::optional<std::chrono::milliseconds> lock_wait = std::chrono::seconds(2);
  // Memory-map size. The map only reserves address space, so the default is
  // 1 TiB on 64-bit platforms (Open halves it while the address space limit
  // refuses it); a write that still finds it full doubles it, which waits
  // for every running transaction.
  size_t initial_map_size = sizeof(size_t) >= 8 ? size_t{1} << 40 : size_t{1} << 30;
  // The map never grows beyond this; a write that needs more fails with
  // kErrStorageFull and changes nothing.
  size_t max_map_size = sizeof(size_t) >= 8 ? size_t{1} << 40 : size_t{1} << 30;
  // When set, the guard watches the file from Open until the Db is
  // destroyed, and Db::Room asks it. It must outlive the Db.
  SpaceGuard* space = nullptr;
};

struct Entry {
  std::string_view key;
  std::string_view value;
};

class Env;

// A cursor over one bucket. Keys and values it returns stay valid until the
// cursor moves or the transaction ends.
class Cursor {
 public:
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  std::optional<Entry> First();
  std::optional<Entry> Last();
  // The first entry whose key is >= `key`.
  std::optional<Entry> Seek(std::string_view key);
  std::optional<Entry> Next();
  std::optional<Entry> Prev();
  // Deletes the entry under the cursor (write transactions only); Next() then
  // returns the entry that followed the deleted one.
  Status Delete();

 private:
  friend class Txn;
  explicit Cursor(void* cursor) : cursor_(cursor) {}
  std::optional<Entry> Move(int op, std::string_view key = {});
  void* cursor_ = nullptr;  // MDB_cursor*
};

// A transaction. Views handed out (string_view) stay valid until the
// transaction ends; copy what must outlive it.
class Txn {
 public:
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  bool Writable() const { return writable_; }

  // Reads: a missing bucket reads as kErrBucketNotFound.
  Result<std::optional<std::string_view>> Get(std::string_view bucket, std::string_view key);
  Result<Cursor> OpenCursor(std::string_view bucket);
  Result<uint64_t> Count(std::string_view bucket);
  bool HasBucket(std::string_view bucket);

  // Writes (kErrReadOnly in a View).
  Status CreateBucketIfNotExists(std::string_view bucket);
  // Removes every key of the bucket; the bucket itself stays.
  Status ClearBucket(std::string_view bucket);
  Status Put(std::string_view bucket, std::string_view key, std::string_view value);
  // Puts a value of `size` bytes to be written in place: the returned space
  // must be filled before the next write in this transaction, and is what
  // the key holds from then on. Spares a copy of a large value.
  Result<std::span<char>> Reserve(std::string_view bucket, std::string_view key, size_t size);
  // Deleting a missing key succeeds.
  Status Delete(std::string_view bucket, std::string_view key);

 private:
  friend class Db;
  Txn(Env& env, void* txn, bool writable) : env_(env), txn_(txn), writable_(writable) {}
  Result<unsigned> Dbi(std::string_view bucket, bool create);
  Status Check(int rc);

  Env& env_;
  void* txn_;  // MDB_txn*
  bool writable_;
  bool map_full_ = false;
  std::vector<std::pair<std::string, unsigned>> opened_;  // buckets opened here, published on commit
};

class Db {
 public:
  // Opens (creating if needed) the database file at `path`.
  static Result<std::unique_ptr<Db>> Open(const std::string& path, const Options& options = {});
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs `fn` in a read-only snapshot transaction.
  Status View(const std::function<Status(Txn&)>& fn);
  // Runs `fn` in the write transaction and commits durably when it returns
  // success; any error, or an exception (which propagates), aborts. `fn` may
  // run more than once (the map is grown and the transaction retried when
  // the file needs room), so it must touch nothing but the transaction.
  Status Update(const std::function<Status(Txn&)>& fn);

  // Update for many callers at once (group commit): calls queue for the
  // database's committer thread, which takes up to kMaxGroup of them at a
  // time and runs each `fn` in its own nested transaction of one write
  // transaction, so every call stays atomic on its own and one that fails
  // (its changes dropped) leaves the others in the group untouched; then it
  // commits once, durably. Calls that arrive while a commit is under way go
  // into the next one. Returns once the commit holding this call's changes
  // is durable; if that commit fails, every call in the group fails with it.
  // An exception from `fn` drops that call's changes and is rethrown to its
  // own caller only; the rest of the group commits. While kMaxGroupQueue
  // calls wait, further callers of UpdateGrouped block until there is room.
  // `fn` may run more than once, as in Update.
  static constexpr size_t kMaxGroup = 256;
  static constexpr size_t kMaxGroupQueue = 1024;
  Status UpdateGrouped(const std::function<Status(Txn&)>& fn);

  // A grouped call whose caller does not wait (see lib/kv/async.h for the
  // coroutine form). The committer runs `Run` as it would run `fn` above,
  // then calls `Done` once, on its own thread, after the commit holding the
  // call is durable or has failed: with Run's status, or the commit's error
  // for the whole group, or the exception Run threw (then `result` is an
  // error). A call made on a closed database, or during Close, is done at
  // once on the calling thread with kErrClosed. Queued calls never block
  // their caller: their number is bounded by their callers, not by
  // kMaxGroupQueue.
  class GroupCall {
   public:
    virtual ~GroupCall() = default;
    virtual Status Run(Txn& txn) = 0;
    virtual void Done(Status result, std::exception_ptr thrown) noexcept = 0;
  };
  void UpdateGroupedAsync(std::unique_ptr<GroupCall> call);

  // Creates the buckets that are missing, in one transaction.
  Status EnsureBuckets(std::initializer_list<std::string_view> buckets);

  // Closes the file and releases the lock; waits for running transactions
  // and for the grouped calls already queued, which are committed (and
  // done) first. Later calls fail with kErrClosed. Closing twice is
  // harmless.
  void Close();
  // False from the moment Close begins; never waits (health checks ask it).
  bool IsOpen() const;

  const std::string& Path() const { return path_; }

  // What the file takes and how much of it holds data; the difference is
  // pages LMDB reuses before the file grows again (files never shrink).
  struct FileSpace {
    uint64_t device = 0;      // the volume holding the file (st_dev)
    uint64_t file_bytes = 0;  // the file's size
    uint64_t used_bytes = 0;  // pages in use: every page but the free ones
  };
  // Measured in a read transaction of its own.
  Result<FileSpace> Measure() const;
  // Whether a write adding about `bytes` may go ahead: Ok without a space
  // guard, else the guard's answer (kErrStorageFull when there is no room).
  // Never touches the disk, so any thread may ask. Writes that only remove
  // or shrink data do not ask.
  Status Room(uint64_t bytes) const;

  // The environment's LMDB flags (MDB_NOSYNC and friends) and current map
  // size, for checks of how the file was opened.
  unsigned EnvFlags() const;
  size_t MapSize() const;

 private:
  struct Queued;
  struct Outcome;
  using Opened = std::vector<std::pair<std::string, unsigned>>;
  Db(std::string path, std::unique_ptr<Env> env);
  // The one write path under Update and UpdateGrouped: `fill` puts the
  // changes into the write transaction (an MDB_txn*) and names the buckets
  // it created; Ok commits, kErrMapFull grows the map and fills a fresh
  // transaction, any other error aborts.
  Status Write(const std::function<Status(void* txn, Opened& opened)>& fill);
  // Queues a grouped call (starting the committer on first use); false when
  // the database is closed or closing.
  bool Enqueue(GroupCall* call, bool owned, bool wait_for_room);
  void CommitLoop();
  void CommitGroup(const std::vector<Queued>& group, std::vector<Outcome>& outcomes);
  std::string path_;
  std::unique_ptr<Env> env_;
  SpaceGuard* space_ = nullptr;
};

// Prefix walks within one transaction. DeletePrefix returns how many entries
// it removed (write transactions only).
Result<uint64_t> DeletePrefix(Txn& txn, std::string_view bucket, std::string_view prefix);
Result<uint64_t> CountPrefix(Txn& txn, std::string_view bucket, std::string_view prefix);

// The number of entries in `bucket`, in a read transaction of its own.
Result<uint64_t> CountBucket(Db& db, std::string_view bucket);

// Appends `part` preceded by its length (4 bytes, big-endian): a key made of
// such parts never lets one part run into the next, whatever bytes they hold.
void AppendLengthPrefixed(std::string& key, std::string_view part);

// How a store opens its file: opens (creating) the database and creates the
// buckets that are missing. An open error is wrapped in the store's own words,
// "<context>: <cause>" ("open db: timeout"), keeping the cause's identity; a
// bucket creation error closes the file and is returned as it comes.
Result<std::unique_ptr<Db>> OpenWithBuckets(const std::string& path, std::string_view context,
                                            std::initializer_list<std::string_view> buckets,
                                            const Options& options = {});

}  // namespace kestrune::kv
