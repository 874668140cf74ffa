#include "lib/kv/kv.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lib/kv/env.h"
#include "lib/kv/space_guard.h"

namespace kestrune::kv {

namespace {

// The map only reserves address space, so it starts as large as the
// platform allows; growing it later needs an exclusive lock against readers.
constexpr size_t kMaxMapSize = sizeof(size_t) >= 8 ? size_t{1} << 40 : size_t{1} << 30;
// The smallest map Open falls back to when the address space is limited.
constexpr size_t kMinMapSize = size_t{1} << 20;

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view AsView(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

Error SysError(std::string_view what, const std::string& path) {
  return Error::Msg(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

Status LockFile(int fd, const std::optional<std::chrono::milliseconds>& wait) {
  if (!wait) {
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return Error::Msg(fmt::format("flock: {}", std::strerror(errno)));
    }
    return Ok();
  }
  const auto deadline = std::chrono::steady_clock::now() + *wait;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return Ok();
    if (errno != EWOULDBLOCK && errno != EINTR) return Error::Msg(fmt::format("flock: {}", std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) return kErrTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Creates and opens the LMDB environment with the largest map not above
// `map_size` that the address space takes, halving on refusal.
Result<MDB_env*> OpenEnv(const std::string& path, size_t map_size, size_t min_map_size) {
  for (;;) {
    MDB_env* env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc != 0) return LmdbError(rc);
    mdb_env_set_maxdbs(env, 128);
    mdb_env_set_maxreaders(env, 1024);
    rc = mdb_env_set_mapsize(env, map_size);
    // NOSUBDIR: one file per database. NOTLS: read transactions are not tied
    // to the thread that began them. No NOSYNC/NOMETASYNC/MAPASYNC: commits
    // are durable.
    if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
    if (rc == 0) return env;
    mdb_env_close(env);  // a failed open leaves the handle unusable
    const bool refused = rc == ENOMEM || rc == EINVAL || rc == EFBIG || rc == EOVERFLOW;
    if (!refused || map_size / 2 < min_map_size) {
      return Error::Msg(fmt::format("open {}: {}", path, mdb_strerror(rc)));
    }
    map_size /= 2;
  }
}

}  // namespace

// ---- Cursor ----

Cursor::Cursor(Cursor&& o) noexcept : cursor_(std::exchange(o.cursor_, nullptr)) {}
Cursor& Cursor::operator=(Cursor&& o) noexcept {
  if (this != &o) {
    if (cursor_) mdb_cursor_close(static_cast<MDB_cursor*>(cursor_));
    cursor_ = std::exchange(o.cursor_, nullptr);
  }
  return *this;
}
Cursor::~Cursor() {
  if (cursor_) mdb_cursor_close(static_cast<MDB_cursor*>(cursor_));
}

std::optional<Entry> Cursor::Move(int op, std::string_view key) {
  MDB_val k = Val(key), v{};
  if (mdb_cursor_get(static_cast<MDB_cursor*>(cursor_), &k, &v, static_cast<MDB_cursor_op>(op)) != 0) {
    return std::nullopt;
  }
  return Entry{AsView(k), AsView(v)};
}

std::optional<Entry> Cursor::First() { return Move(MDB_FIRST); }
std::optional<Entry> Cursor::Last() { return Move(MDB_LAST); }
std::optional<Entry> Cursor::Seek(std::string_view key) {
  if (key.empty()) return First();  // LMDB rejects empty keys; every key is >= ""
  return Move(MDB_SET_RANGE, key);
}
std::optional<Entry> Cursor::Next() { return Move(MDB_NEXT); }
std::optional<Entry> Cursor::Prev() { return Move(MDB_PREV); }

Status Cursor::Delete() {
  const int rc = mdb_cursor_del(static_cast<MDB_cursor*>(cursor_), 0);
  if (rc == EACCES) return kErrReadOnly;
  if (rc != 0) return LmdbError(rc);
  return Ok();
}

// ---- Txn ----

Status Txn::Check(int rc) {
  if (rc == 0) return Ok();
  if (rc == MDB_MAP_FULL) {
    map_full_ = true;
    return kErrMapFull;
  }
  return LmdbError(rc);
}

Result<unsigned> Txn::Dbi(std::string_view bucket, bool create) {
  if (bucket.empty()) return Error::Msg("bucket name required");
  if (auto dbi = env_.Lookup(bucket)) return *dbi;
  for (auto& [name, dbi] : opened_) {
    if (name == bucket) return dbi;
  }
  if (!create) return kErrBucketNotFound;
  if (!writable_) return kErrReadOnly;
  MDB_dbi dbi;
  const std::string name(bucket);
  if (auto st = Check(mdb_dbi_open(static_cast<MDB_txn*>(txn_), name.c_str(), MDB_CREATE, &dbi)); !st) {
    return st.error();
  }
  opened_.emplace_back(name, dbi);
  return dbi;
}

bool Txn::HasBucket(std::string_view bucket) { return Dbi(bucket, false).has_value(); }

Result<std::optional<std::string_view>> Txn::Get(std::string_view bucket, std::string_view key) {
  auto dbi = Dbi(bucket, false);
  if (!dbi) return dbi.error();
  if (key.empty() || key.size() > static_cast<size_t>(mdb_env_get_maxkeysize(env_.env))) {
    return std::optional<std::string_view>();
  }
  MDB_val k = Val(key), v{};
  const int rc = mdb_get(static_cast<MDB_txn*>(txn_), *dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
  if (rc != 0) return LmdbError(rc);
  return std::optional<std::string_view>(AsView(v));
}

Result<Cursor> Txn::OpenCursor(std::string_view bucket) {
  auto dbi = Dbi(bucket, false);
  if (!dbi) return dbi.error();
  MDB_cursor* c = nullptr;
  if (const int rc = mdb_cursor_open(static_cast<MDB_txn*>(txn_), *dbi, &c); rc != 0) return LmdbError(rc);
  return Cursor(c);
}

Result<uint64_t> Txn::Count(std::string_view bucket) {
  auto dbi = Dbi(bucket, false);
  if (!dbi) return dbi.error();
  MDB_stat st;
  if (const int rc = mdb_stat(static_cast<MDB_txn*>(txn_), *dbi, &st); rc != 0) return LmdbError(rc);
  return static_cast<uint64_t>(st.ms_entries);
}

Status Txn::CreateBucketIfNotExists(std::string_view bucket) {
  if (!writable_) return kErrReadOnly;
  auto dbi = Dbi(bucket, true);
  if (!dbi) return dbi.error();
  return Ok();
}

Status Txn::ClearBucket(std::string_view bucket) {
  if (!writable_) return kErrReadOnly;
  auto dbi = Dbi(bucket, false);
  if (!dbi) return dbi.error();
  return Check(mdb_drop(static_cast<MDB_txn*>(txn_), *dbi, 0));
}

Status Txn::Put(std::string_view bucket, std::string_view key, std::string_view value) {
  if (!writable_) return kErrReadOnly;
  auto dbi = Dbi(bucket, false);
  if (!dbi) return dbi.error();
  if (key.empty()) return Error::Msg("key required");
  if (key.size() > static_cast<size_t>(mdb_env_get_maxkeysize(env_.env))) return Error::Msg("key too large");
  MDB_val k = Val(key), v = Val(value);
  return Check(mdb_put(static_cast<MDB_txn*>(txn_), *dbi, &k, &v, 0));
}

Result<std::span<char>> Txn::Reserve(std::string_view bucket, std::string_view key, size_t size) {
  if (!writable_) return kErrReadOnly;
  auto dbi = Dbi(bucket, false);
  if (!dbi) return dbi.error();
  if (key.empty()) return Error::Msg("key required");
  if (key.size() > static_cast<size_t>(mdb_env_get_maxkeysize(env_.env))) return Error::Msg("key too large");
  MDB_val k = Val(key), v{size, nullptr};
  if (Status st = Check(mdb_put(static_cast<MDB_txn*>(txn_), *dbi, &k, &v, MDB_RESERVE)); !st) return st.error();
  return std::span<char>(static_cast<char*>(v.mv_data), size);
}

Status Txn::Delete(std::string_view bucket, std::string_view key) {
  if (!writable_) return kErrReadOnly;
  auto dbi = Dbi(bucket, false);
  if (!dbi) return dbi.error();
  if (key.empty() || key.size() > static_cast<size_t>(mdb_env_get_maxkeysize(env_.env))) return Ok();
  MDB_val k = Val(key);
  const int rc = mdb_del(static_cast<MDB_txn*>(txn_), *dbi, &k, nullptr);
  if (rc == MDB_NOTFOUND) return Ok();
  return Check(rc);
}

// ---- Db ----

Result<std::unique_ptr<Db>> Db::Open(const std::string& path, const Options& options) {
  auto env = std::make_unique<Env>();
  env->lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (env->lock_fd < 0) return SysError("open", path);
  auto fail = [&](Error e) -> Result<std::unique_ptr<Db>> {
    if (env->env) mdb_env_close(env->env);
    ::close(env->lock_fd);
    return e;
  };
  if (auto st = LockFile(env->lock_fd, options.lock_wait); !st) return fail(st.error());

  struct stat sb {};
  if (fstat(env->lock_fd, &sb) != 0) return fail(SysError("stat", path));
  const auto file_size = static_cast<size_t>(sb.st_size);
  const size_t max_map_size = std::max(kMinMapSize, std::min(options.max_map_size, kMaxMapSize));
  size_t map_size = std::min(options.initial_map_size, max_map_size);
  while (map_size < file_size * 2 && map_size < max_map_size) map_size = std::min(map_size * 2, max_map_size);
  auto opened = OpenEnv(path, map_size, std::max(kMinMapSize, file_size));
  if (!opened) return fail(opened.error());
  env->env = *opened;
  MDB_envinfo info;
  if (mdb_env_info(env->env, &info) == 0) env->map_size = info.me_mapsize;
  env->max_map_size = std::max(max_map_size, env->map_size);

  // Reader slots left by a process that died mid-read would pin old pages.
  int dead = 0;
  mdb_reader_check(env->env, &dead);

  // Open every existing bucket once, so read transactions find them all.
  TxnHandle txn;
  int rc = txn.Begin(env->env, nullptr, 0);
  if (rc != 0) return fail(LmdbError(rc));
  MDB_dbi main_dbi;
  if ((rc = mdb_dbi_open(txn.get(), nullptr, 0, &main_dbi)) != 0) {
    txn.Abort();
    return fail(LmdbError(rc));
  }
  std::vector<std::string> names;
  MDB_cursor* cur = nullptr;
  if (mdb_cursor_open(txn.get(), main_dbi, &cur) == 0) {
    MDB_val k, v;
    for (int op = MDB_FIRST; mdb_cursor_get(cur, &k, &v, static_cast<MDB_cursor_op>(op)) == 0; op = MDB_NEXT) {
      names.emplace_back(AsView(k));
    }
    mdb_cursor_close(cur);
  }
  for (const auto& name : names) {
    MDB_dbi dbi;
    if (mdb_dbi_open(txn.get(), name.c_str(), 0, &dbi) == 0) env->dbis.emplace(name, dbi);
  }
  if ((rc = txn.Commit()) != 0) return fail(LmdbError(rc));
  std::unique_ptr<Db> db(new Db(path, std::move(env)));
  if (options.space != nullptr) {
    db->space_ = options.space;
    options.space->Watch(*db);
  }
  return db;
}

Db::Db(std::string path, std::unique_ptr<Env> env) : path_(std::move(path)), env_(std::move(env)) {}

Db::~Db() {
  if (space_ != nullptr) space_->Forget(*this);
  Close();
}

Result<Db::FileSpace> Db::Measure() const {
  std::shared_lock lock(env_->mu);
  if (env_->closed) return kErrClosed;
  struct stat sb {};
  if (fstat(env_->lock_fd, &sb) != 0) return SysError("stat", path_);
  MDB_stat est;
  if (const int rc = mdb_env_stat(env_->env, &est); rc != 0) return LmdbError(rc);
  TxnHandle t;
  if (const int rc = t.Begin(env_->env, nullptr, MDB_RDONLY); rc != 0) return LmdbError(rc);
  // Read after the snapshot began, so it is at least as new: pages freed by
  // a later commit then count as used, never the other way round.
  MDB_envinfo info;
  if (const int rc = mdb_env_info(env_->env, &info); rc != 0) return LmdbError(rc);
  // The free pages are listed in LMDB's own database 0: each record is an
  // array of page numbers led by its length (what mdb_stat -f sums).
  uint64_t free_pages = 0;
  MDB_cursor* cur = nullptr;
  if (const int rc = mdb_cursor_open(t.get(), 0, &cur); rc != 0) return LmdbError(rc);
  MDB_val k, v;
  for (int op = MDB_FIRST; mdb_cursor_get(cur, &k, &v, static_cast<MDB_cursor_op>(op)) == 0; op = MDB_NEXT) {
    if (v.mv_size >= sizeof(size_t)) {
      size_t n;
      std::memcpy(&n, v.mv_data, sizeof n);
      free_pages += n;
    }
  }
  mdb_cursor_close(cur);
  const uint64_t pages = static_cast<uint64_t>(info.me_last_pgno) + 1;
  FileSpace out;
  out.device = static_cast<uint64_t>(sb.st_dev);
  out.file_bytes = static_cast<uint64_t>(sb.st_size);
  out.used_bytes = (pages > free_pages ? pages - free_pages : 0) * est.ms_psize;
  return out;
}

Status Db::Room(uint64_t bytes) const {
  if (space_ == nullptr) return Ok();
  return space_->Room(*this, bytes);
}

void Db::Close() {
  env_->open.store(false, std::memory_order_relaxed);
  std::thread committer;
  {
    std::lock_guard lock(env_->group_mu);
    env_->group_stop = true;
    committer = std::move(env_->committer);
    env_->group_work.notify_one();
    env_->group_room.notify_all();
  }
  // The committer answers everything queued before it ends. A Done that
  // closes the database runs on the committer itself, which cannot wait for
  // its own end.
  if (committer.joinable()) {
    if (committer.get_id() == std::this_thread::get_id()) {
      committer.detach();
    } else {
      committer.join();
    }
  }
  std::unique_lock lock(env_->mu);
  if (env_->closed) return;
  env_->closed = true;
  mdb_env_close(env_->env);
  env_->env = nullptr;
  ::close(env_->lock_fd);
  env_->lock_fd = -1;
}

bool Db::IsOpen() const { return env_->open.load(std::memory_order_relaxed); }

unsigned Db::EnvFlags() const {
  std::shared_lock lock(env_->mu);
  unsigned flags = 0;
  if (!env_->closed) mdb_env_get_flags(env_->env, &flags);
  return flags;
}

size_t Db::MapSize() const {
  std::shared_lock lock(env_->mu);
  return env_->map_size;
}

Status Db::View(const std::function<Status(Txn&)>& fn) {
  std::shared_lock lock(env_->mu);
  if (env_->closed) return kErrClosed;
  TxnHandle t;
  if (const int rc = t.Begin(env_->env, nullptr, MDB_RDONLY); rc != 0) return LmdbError(rc);
  Txn txn(*env_, t.get(), false);
  return fn(txn);
}

Status Db::Write(const std::function<Status(void* txn, Opened& opened)>& fill) {
  for (;;) {
    size_t seen_map_size;
    {
      std::shared_lock lock(env_->mu);
      if (env_->closed) return kErrClosed;
      seen_map_size = env_->map_size;
      TxnHandle t;
      if (const int rc = t.Begin(env_->env, nullptr, 0); rc != 0) return LmdbError(rc);
      Opened opened;
      Status st = fill(t.get(), opened);
      if (!st && !st.error().Is(kErrMapFull)) return st;
      if (st) {
        const int rc = t.Commit();
        if (rc == 0) {
          std::lock_guard dl(env_->dbi_mu);
          for (auto& [name, dbi] : opened) env_->dbis.emplace(std::move(name), dbi);
          return Ok();
        }
        if (rc != MDB_MAP_FULL) return LmdbError(rc);
      }
    }
    // The map is full: grow it and fill a fresh transaction. LMDB resizes
    // only with no transaction open, hence the exclusive lock.
    std::unique_lock lock(env_->mu);
    if (env_->closed) return kErrClosed;
    if (env_->map_size == seen_map_size) {  // else another writer grew it already
      if (env_->map_size >= env_->max_map_size) {
        return Error::Of(kErrStorageFull, "storage_full (the map is at its largest size)");
      }
      const size_t next = std::min(env_->map_size * 2, env_->max_map_size);
      if (const int rc = mdb_env_set_mapsize(env_->env, next); rc != 0) return LmdbError(rc);
      env_->map_size = next;
    }
  }
}

Status Db::Update(const std::function<Status(Txn&)>& fn) {
  return Write([&](void* t, Opened& opened) -> Status {
    Txn txn(*env_, t, true);
    Status st = fn(txn);
    if (txn.map_full_) return kErrMapFull;  // even when fn swallowed it: the transaction is spoilt
    if (!st) return st;
    opened = std::move(txn.opened_);
    return Ok();
  });
}

Status Db::EnsureBuckets(std::initializer_list<std::string_view> buckets) {
  return Update([&](Txn& txn) -> Status {
    for (auto b : buckets) {
      if (auto st = txn.CreateBucketIfNotExists(b); !st) return st;
    }
    return Ok();
  });
}

Result<std::unique_ptr<Db>> OpenWithBuckets(const std::string& path, std::string_view context,
                                            std::initializer_list<std::string_view> buckets,
                                            const Options& options) {
  auto db = Db::Open(path, options);
  if (!db) return db.error().Wrap(context);
  if (auto st = (*db)->EnsureBuckets(buckets); !st) {
    (*db)->Close();
    return st.error();
  }
  return std::move(*db);
}

Result<uint64_t> CountBucket(Db& db, std::string_view bucket) {
  uint64_t n = 0;
  Status st = db.View([&](Txn& txn) -> Status {
    auto count = txn.Count(bucket);
    if (!count) return count.error();
    n = *count;
    return Ok();
  });
  if (!st) return st.error();
  return n;
}

void AppendLengthPrefixed(std::string& key, std::string_view part) {
  const auto n = static_cast<uint32_t>(part.size());
  for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<char>((n >> shift) & 0xff));
  key.append(part);
}

Result<uint64_t> DeletePrefix(Txn& txn, std::string_view bucket, std::string_view prefix) {
  auto cur = txn.OpenCursor(bucket);
  if (!cur) return cur.error();
  uint64_t n = 0;
  for (auto e = cur->Seek(prefix); e && e->key.starts_with(prefix); e = cur->Seek(prefix)) {
    if (auto st = cur->Delete(); !st) return st.error();
    ++n;
  }
  return n;
}

Result<uint64_t> CountPrefix(Txn& txn, std::string_view bucket, std::string_view prefix) {
  auto cur = txn.OpenCursor(bucket);
  if (!cur) return cur.error();
  uint64_t n = 0;
  for (auto e = cur->Seek(prefix); e && e->key.starts_with(prefix); e = cur->Next()) ++n;
  return n;
}

}  // namespace kestrune::kv
