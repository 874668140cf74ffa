#pragma once

// What kv.cc and group_commit.cc share: the environment's state and the
// owned transaction handle. Private to lib/kv (it includes lmdb.h).

#include <lmdb.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "lib/kv/kv.h"

namespace kestrune::kv {

// A disk that refuses to take more (full, over quota, over the file size
// limit) is kErrStorageFull, like a write the space guard refused: the
// caller is answered, nothing of the transaction is kept, and the database
// stays usable for reads and for writes that need no new pages.
inline Error LmdbError(int rc) {
  if (rc == ENOSPC || rc == EDQUOT || rc == EFBIG) {
    return Error::Of(kErrStorageFull, std::string("storage_full (") + mdb_strerror(rc) + ")");
  }
  return Error::Msg(mdb_strerror(rc));
}

// Env is the state shared by a Db and its transactions.
class Env {
 public:
  MDB_env* env = nullptr;
  int lock_fd = -1;
  // Shared by every transaction, exclusive for growing the map and closing:
  // LMDB only lets the map be resized while no transaction is open.
  std::shared_mutex mu;
  bool closed = false;
  // Cleared when Close begins; read without the lock by Db::IsOpen.
  std::atomic<bool> open{true};
  size_t map_size = 0;
  size_t max_map_size = 0;  // map_size never grows beyond it

  std::mutex dbi_mu;
  std::map<std::string, MDB_dbi, std::less<>> dbis;

  // Group commit: the calls waiting for the committer thread, which is
  // started by the first of them and ended by Close.
  std::mutex group_mu;
  std::condition_variable group_work;  // wakes the committer
  std::condition_variable group_room;  // wakes UpdateGrouped callers waiting for room
  std::deque<std::pair<Db::GroupCall*, bool>> group_queue;  // the call, and whether the queue owns it
  size_t group_room_waiters = 0;
  bool group_stop = false;  // set by Close: no call is queued after it
  std::thread committer;

  std::optional<MDB_dbi> Lookup(std::string_view name) {
    std::lock_guard lock(dbi_mu);
    auto it = dbis.find(name);
    if (it == dbis.end()) return std::nullopt;
    return it->second;
  }
};

// Owns a transaction handle: aborts it when it goes out of scope without a
// commit, so a failing or throwing caller never leaves LMDB's write lock (or
// a reader slot) taken.
class TxnHandle {
 public:
  TxnHandle() = default;
  TxnHandle(const TxnHandle&) = delete;
  TxnHandle& operator=(const TxnHandle&) = delete;
  ~TxnHandle() { Abort(); }

  int Begin(MDB_env* env, MDB_txn* parent, unsigned flags) { return mdb_txn_begin(env, parent, flags, &txn_); }
  MDB_txn* get() const { return txn_; }
  // The handle is freed whether or not the commit succeeds.
  int Commit() { return mdb_txn_commit(std::exchange(txn_, nullptr)); }
  void Abort() {
    if (txn_) mdb_txn_abort(std::exchange(txn_, nullptr));
  }

 private:
  MDB_txn* txn_ = nullptr;
};

}  // namespace kestrune::kv
