#include "lib/kv/store_file.h"

#include <fcntl.h>
#include <lmdb.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

namespace kestrune::kv {
namespace {

// The node's environment settings (kv.cc): a reader table of the same size,
// because the first process to open "<file>-lock" fixes it for all others.
constexpr unsigned kMaxReaders = 1024;
constexpr unsigned kMaxBuckets = 1024;

// LMDB 0.9 data file: page 0 and page 1 are meta pages. A page starts with
// its 16-byte header (pgno, pad u16, flags u16, lower/upper u16); a meta page
// then holds, in native byte order:
//   magic u32 | version u32 | address ptr | mapsize size_t |
//   free db, main db (48 bytes each: pad u32 -- the page size in the free
//   db's -- flags u16, depth u16, branch/leaf/overflow pages, entries, root) |
//   last_pg | txnid
constexpr uint32_t kMetaMagic = 0xBEEFC0DE;
constexpr uint32_t kDataVersion = 1;
constexpr uint16_t kPageFlagMeta = 0x08;
constexpr size_t kPageHeader = 16;
constexpr size_t kDbRecord = 4 + 2 + 2 + 5 * sizeof(size_t);
constexpr size_t kOffMagic = kPageHeader;
constexpr size_t kOffVersion = kOffMagic + 4;
constexpr size_t kOffFreeDb = kOffVersion + 4 + sizeof(void*) + sizeof(size_t);
constexpr size_t kOffLastPage = kOffFreeDb + 2 * kDbRecord;
constexpr size_t kOffTxnId = kOffLastPage + sizeof(size_t);
constexpr size_t kMetaEnd = kOffTxnId + sizeof(size_t);

template <class T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Error NotAStore(const std::string& path, std::string_view why) {
  return Error::Of(kErrNotAStore, fmt::format("{}: not a database file: {}", path, why));
}

Error LmdbError(const std::string& path, std::string_view what, int rc) {
  return Error::Msg(fmt::format("{}: {}: {}", path, what, mdb_strerror(rc)));
}

struct Meta {
  uint32_t page_size;
  uint64_t last_page;
  uint64_t txn_id;
};

// Reads and checks the meta page at `offset`; `page_size` 0 takes the page
// size the page itself names.
Result<Meta> ReadMeta(int fd, const std::string& path, off_t offset, int index) {
  unsigned char buf[kMetaEnd];
  const ssize_t n = pread(fd, buf, sizeof buf, offset);
  if (n < 0) return Error::Msg(fmt::format("read {}: {}", path, std::strerror(errno)));
  if (static_cast<size_t>(n) < sizeof buf) return NotAStore(path, fmt::format("meta page {} is cut short", index));
  if (Load<uint32_t>(buf + kOffMagic) != kMetaMagic) {
    return NotAStore(path, fmt::format("meta page {} has no LMDB magic", index));
  }
  if (!(Load<uint16_t>(buf + 10) & kPageFlagMeta)) return NotAStore(path, fmt::format("page {} is no meta page", index));
  if (const uint32_t v = Load<uint32_t>(buf + kOffVersion); v != kDataVersion) {
    return NotAStore(path, fmt::format("meta page {}: data version {}, not {}", index, v, kDataVersion));
  }
  Meta m{Load<uint32_t>(buf + kOffFreeDb), Load<uint64_t>(buf + kOffLastPage), Load<uint64_t>(buf + kOffTxnId)};
  // LMDB pages are a power of two from 512 bytes to 64 KiB.
  if (m.page_size < 512 || m.page_size > 65536 || (m.page_size & (m.page_size - 1)) != 0) {
    return NotAStore(path, fmt::format("meta page {}: page size {}", index, m.page_size));
  }
  return m;
}

class ReadTxn {
 public:
  ~ReadTxn() {
    if (txn_) mdb_txn_abort(txn_);
  }
  MDB_txn* txn_ = nullptr;
};

std::string_view AsView(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

PageUse FromStat(const MDB_stat& st) {
  return PageUse{st.ms_depth, st.ms_branch_pages, st.ms_leaf_pages, st.ms_overflow_pages};
}

}  // namespace

Status CheckStoreFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Msg(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat sb {};
  if (fstat(fd, &sb) != 0) return Error::Msg(fmt::format("stat {}: {}", path, std::strerror(errno)));
  if (S_ISDIR(sb.st_mode)) return NotAStore(path, "it is a directory");
  if (!S_ISREG(sb.st_mode)) return NotAStore(path, "not a regular file");
  if (sb.st_size == 0) return NotAStore(path, "the file is empty");
  auto first = ReadMeta(fd, path, 0, 0);
  if (!first) return first.error();
  auto second = ReadMeta(fd, path, first->page_size, 1);
  if (!second) return second.error();
  if (second->page_size != first->page_size) return NotAStore(path, "the meta pages disagree on the page size");
  // LMDB reads the newer meta page; every page up to its last one must be
  // in the file, or reading them would fault.
  const Meta& m = first->txn_id >= second->txn_id ? *first : *second;
  const auto needed = static_cast<unsigned __int128>(m.last_page + 1) * m.page_size;
  if (needed > static_cast<uint64_t>(sb.st_size)) {
    return NotAStore(path, fmt::format("truncated: {} bytes, its pages need {}", sb.st_size,
                                       static_cast<uint64_t>(needed)));
  }
  return Ok();
}

struct ReadOnlyDb::Env {
  MDB_env* env = nullptr;
  ~Env() {
    if (env) mdb_env_close(env);
  }

  // A read transaction on the newest snapshot. A writer that grew the map
  // past ours makes LMDB refuse it until we adopt the new size.
  Status Begin(const std::string& path, ReadTxn& txn) {
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn.txn_);
    if (rc == MDB_MAP_RESIZED) {
      txn.txn_ = nullptr;
      if ((rc = mdb_env_set_mapsize(env, 0)) == 0) rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn.txn_);
    }
    if (rc != 0) {
      txn.txn_ = nullptr;
      return LmdbError(path, "begin read", rc);
    }
    return Ok();
  }
};

ReadOnlyDb::ReadOnlyDb(std::string path, std::unique_ptr<Env> env) : path_(std::move(path)), env_(std::move(env)) {}
ReadOnlyDb::~ReadOnlyDb() = default;

Result<std::unique_ptr<ReadOnlyDb>> ReadOnlyDb::Open(const std::string& path) {
  if (Status st = CheckStoreFile(path); !st) return st.error();
  auto env = std::make_unique<Env>();
  int rc = mdb_env_create(&env->env);
  if (rc != 0) {
    env->env = nullptr;
    return LmdbError(path, "open", rc);
  }
  mdb_env_set_maxdbs(env->env, kMaxBuckets);
  mdb_env_set_maxreaders(env->env, kMaxReaders);
  // No map size set: LMDB takes the one the file records (the node's), and
  // never less than the pages in use. MDB_RDONLY maps the file read-only.
  rc = mdb_env_open(env->env, path.c_str(), MDB_RDONLY | MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) return LmdbError(path, "open", rc);
  return std::unique_ptr<ReadOnlyDb>(new ReadOnlyDb(path, std::move(env)));
}

namespace {

// Opens each directory key as a bucket: the named ones, in name order, and
// the keys that are no bucket.
struct Buckets {
  std::vector<std::pair<std::string, MDB_dbi>> opened;
  std::vector<std::pair<std::string, Error>> failed;
};

Result<Buckets> OpenBuckets(const std::string& path, MDB_txn* txn) {
  MDB_dbi main_dbi;
  if (const int rc = mdb_dbi_open(txn, nullptr, 0, &main_dbi); rc != 0) return LmdbError(path, "open directory", rc);
  std::vector<std::string> names;
  MDB_cursor* cur = nullptr;
  if (const int rc = mdb_cursor_open(txn, main_dbi, &cur); rc != 0) return LmdbError(path, "read directory", rc);
  MDB_val k, v;
  int rc;
  for (int op = MDB_FIRST; (rc = mdb_cursor_get(cur, &k, &v, static_cast<MDB_cursor_op>(op))) == 0; op = MDB_NEXT) {
    names.emplace_back(AsView(k));
  }
  mdb_cursor_close(cur);
  if (rc != MDB_NOTFOUND) return LmdbError(path, "read directory", rc);
  Buckets out;
  for (auto& name : names) {
    if (name.find('\0') != std::string::npos) {
      out.failed.emplace_back(std::move(name), Error::Msg("the name holds a NUL byte"));
      continue;
    }
    MDB_dbi dbi;
    if (const int orc = mdb_dbi_open(txn, name.c_str(), 0, &dbi); orc != 0) {
      out.failed.emplace_back(std::move(name), Error::Msg(mdb_strerror(orc)));
      continue;
    }
    out.opened.emplace_back(std::move(name), dbi);
  }
  return out;
}

}  // namespace

Result<StoreStats> ReadOnlyDb::Stats() {
  StoreStats out;
  struct stat sb {};
  if (::stat(path_.c_str(), &sb) == 0) out.file_size = static_cast<uint64_t>(sb.st_size);
  ReadTxn txn;
  if (Status st = env_->Begin(path_, txn); !st) return st.error();
  MDB_envinfo info;
  if (const int rc = mdb_env_info(env_->env, &info); rc != 0) return LmdbError(path_, "info", rc);
  MDB_stat env_stat;
  if (const int rc = mdb_env_stat(env_->env, &env_stat); rc != 0) return LmdbError(path_, "stat", rc);
  out.page_size = env_stat.ms_psize;
  out.map_size = info.me_mapsize;
  out.readers = info.me_numreaders;
  out.max_readers = info.me_maxreaders;
  out.txn_id = mdb_txn_id(txn.txn_);

  // The free list (dbi 0): each record is a page-number list led by its length.
  MDB_cursor* cur = nullptr;
  if (const int rc = mdb_cursor_open(txn.txn_, 0, &cur); rc != 0) return LmdbError(path_, "read free list", rc);
  MDB_val k, v;
  for (int op = MDB_FIRST; mdb_cursor_get(cur, &k, &v, static_cast<MDB_cursor_op>(op)) == 0; op = MDB_NEXT) {
    if (v.mv_size >= sizeof(size_t)) out.free_pages += Load<size_t>(static_cast<const unsigned char*>(v.mv_data));
  }
  mdb_cursor_close(cur);

  auto buckets = OpenBuckets(path_, txn.txn_);
  if (!buckets) return buckets.error();
  MDB_dbi main_dbi;
  MDB_stat st;
  if (mdb_dbi_open(txn.txn_, nullptr, 0, &main_dbi) == 0 && mdb_stat(txn.txn_, main_dbi, &st) == 0) {
    out.directory = FromStat(st);
  }
  for (const auto& [name, dbi] : buckets->opened) {
    BucketStats b;
    b.name = name;
    if (const int rc = mdb_stat(txn.txn_, dbi, &st); rc != 0) return LmdbError(path_, "stat " + name, rc);
    b.pages = FromStat(st);
    if (const int rc = mdb_cursor_open(txn.txn_, dbi, &cur); rc != 0) return LmdbError(path_, "read " + name, rc);
    for (int op = MDB_FIRST; mdb_cursor_get(cur, &k, &v, static_cast<MDB_cursor_op>(op)) == 0; op = MDB_NEXT) {
      ++b.keys;
      b.key_bytes += k.mv_size;
      b.value_bytes += v.mv_size;
    }
    mdb_cursor_close(cur);
    out.buckets.push_back(std::move(b));
  }
  for (auto& [name, why] : buckets->failed) out.not_buckets.push_back(std::move(name));
  // Of the newest commit, which may be a little newer than our snapshot.
  out.last_page = info.me_last_pgno;
  return out;
}

Status ReadOnlyDb::Walk(WalkVisitor& visitor) {
  ReadTxn txn;
  if (Status st = env_->Begin(path_, txn); !st) return st;
  auto buckets = OpenBuckets(path_, txn.txn_);
  if (!buckets) return buckets.error();
  for (const auto& [name, why] : buckets->failed) visitor.NotABucket(name, why);
  for (const auto& [name, dbi] : buckets->opened) {
    MDB_stat st;
    if (const int rc = mdb_stat(txn.txn_, dbi, &st); rc != 0) return LmdbError(path_, "stat " + name, rc);
    if (!visitor.BeginBucket(name, st.ms_entries)) continue;
    MDB_cursor* cur = nullptr;
    if (const int rc = mdb_cursor_open(txn.txn_, dbi, &cur); rc != 0) return LmdbError(path_, "read " + name, rc);
    MDB_val k, v;
    int rc;
    for (int op = MDB_FIRST; (rc = mdb_cursor_get(cur, &k, &v, static_cast<MDB_cursor_op>(op))) == 0; op = MDB_NEXT) {
      visitor.Visit(name, Entry{AsView(k), AsView(v)});
    }
    mdb_cursor_close(cur);
    if (rc != MDB_NOTFOUND) return LmdbError(path_, "read " + name, rc);
  }
  return Ok();
}

Status ReadOnlyDb::CopyCompacted(const std::string& dest) {
  auto fail_sys = [](std::string_view what, const std::string& path) {
    return Error::Msg(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
  };
  struct stat sb {};
  if (::lstat(dest.c_str(), &sb) == 0) return Error::Of(kErrDestExists, fmt::format("{}: destination exists", dest));
  if (errno != ENOENT) return fail_sys("stat", dest);

  std::string tmp = dest + ".partial.XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600, like the stores
  if (fd < 0) return fail_sys("create", tmp);
  auto abandon = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  int rc = mdb_env_copyfd2(env_->env, fd, MDB_CP_COMPACT);
  if (rc == MDB_MAP_RESIZED && mdb_env_set_mapsize(env_->env, 0) == 0) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return abandon(fail_sys("rewind", tmp));
    rc = mdb_env_copyfd2(env_->env, fd, MDB_CP_COMPACT);
  }
  if (rc != 0) return abandon(LmdbError(path_, "copy", rc));
  if (::fsync(fd) != 0) return abandon(fail_sys("sync", tmp));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail_sys("close", tmp);
  }
  // Never replaces: a dest created meanwhile stays as it is.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without RENAME_NOREPLACE: link refuses an existing
      // name as well.
      if (::link(tmp.c_str(), dest.c_str()) == 0) {
        ::unlink(tmp.c_str());
      } else {
        const int lerr = errno;
        ::unlink(tmp.c_str());
        if (lerr == EEXIST) return Error::Of(kErrDestExists, fmt::format("{}: destination exists", dest));
        errno = lerr;
        return fail_sys("rename to", dest);
      }
    } else {
      ::unlink(tmp.c_str());
      if (err == EEXIST) return Error::Of(kErrDestExists, fmt::format("{}: destination exists", dest));
      errno = err;
      return fail_sys("rename to", dest);
    }
  }
  // The rename itself must survive a crash too.
  std::filesystem::path dir = std::filesystem::path(dest).parent_path();
  if (dir.empty()) dir = std::filesystem::path(".");
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace kestrune::kv
