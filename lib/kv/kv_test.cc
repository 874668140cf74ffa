#include "lib/kv/kv.h"

#include <lmdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/test_dir.h"
#include "lib/kv/commit_metrics.h"

namespace kestrune::kv {
namespace {

class KvTest : public ::testing::Test {
 protected:

  std::unique_ptr<Db> OpenOrDie(Options o = {}) {
    auto db = Db::Open(path_, o);
    EXPECT_TRUE(db) << db.error().Text();
    return std::move(*db);
  }

  testing::TempDir dir_;
  const std::string path_ = dir_ / "test.db";
};

Status PutAll(Db& db, std::string_view bucket, std::initializer_list<std::pair<std::string, std::string>> kvs) {
  return db.Update([&](Txn& t) -> Status {
    for (auto& [k, v] : kvs) {
      if (auto st = t.Put(bucket, k, v); !st) return st;
    }
    return Ok();
  });
}

TEST_F(KvTest, OneFileWithMode0600AndBucketsCreatedWhenMissing) {
  auto db = OpenOrDie();
  ASSERT_TRUE(db->EnsureBuckets({"a", "b"}));
  ASSERT_TRUE(PutAll(*db, "a", {{"k", "v"}}));
  struct stat sb {};
  ASSERT_EQ(stat(path_.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Missing bucket: reads say so, writes too (until created).
  auto st = db->View([](Txn& t) -> Status { return t.Get("nope", "k").error(); });
  EXPECT_TRUE(st.error().Is(kErrBucketNotFound));
  EXPECT_TRUE(PutAll(*db, "nope", {{"k", "v"}}).error().Is(kErrBucketNotFound));

  // Buckets and data survive reopening; a view cannot write.
  db.reset();
  db = OpenOrDie();
  ASSERT_TRUE(db->View([](Txn& t) -> Status {
    auto v = t.Get("a", "k");
    EXPECT_TRUE(v && *v && **v == "v");
    EXPECT_TRUE(t.HasBucket("b"));
    EXPECT_TRUE(t.Put("a", "x", "y").error().Is(kErrReadOnly));
    return Ok();
  }));
}

TEST_F(KvTest, OpenWithBucketsCreatesThemAndWrapsOpenErrors) {
  auto db = OpenWithBuckets(path_, "open db", {"a", "b"});
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->View([](Txn& t) -> Status {
    EXPECT_TRUE(t.HasBucket("a") && t.HasBucket("b"));
    return Ok();
  }));
  // The file lock is held by the handle above.
  Options no_wait;
  no_wait.lock_wait = std::chrono::milliseconds(0);
  auto locked = OpenWithBuckets(path_, "open db", {"a"}, no_wait);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().Is(kErrTimeout));
  EXPECT_EQ(locked.error().Text(), "open db: timeout");
}

TEST_F(KvTest, FailedUpdateLeavesNothingBehind) {
  auto db = OpenOrDie();
  ASSERT_TRUE(db->EnsureBuckets({"a"}));
  static constexpr ErrorId kBoom{"boom"};
  auto st = db->Update([&](Txn& t) -> Status {
    EXPECT_TRUE(t.Put("a", "k", "v"));
    EXPECT_TRUE(t.CreateBucketIfNotExists("fresh"));
    return kBoom;
  });
  EXPECT_TRUE(st.error().Is(kBoom));
  ASSERT_TRUE(db->View([](Txn& t) -> Status {
    EXPECT_FALSE(t.Get("a", "k")->has_value());
    EXPECT_FALSE(t.HasBucket("fresh"));
    return Ok();
  }));
}

struct Thrown : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An update function that throws: the exception reaches the caller, nothing
// of the transaction stays, and the next writer (on another thread, so a
// leaked write lock would block it) gets in.
TEST_F(KvTest, ThrowingUpdateReleasesTheWriteTransaction) {
  auto db = OpenOrDie();
  ASSERT_TRUE(db->EnsureBuckets({"a"}));
  EXPECT_THROW((void)db->Update([](Txn& t) -> Status {
    EXPECT_TRUE(t.Put("a", "thrown", "v"));
    throw Thrown("update");
  }),
               Thrown);
  EXPECT_THROW((void)db->View([](Txn&) -> Status { throw Thrown("view"); }), Thrown);
  std::thread other([&] { EXPECT_TRUE(PutAll(*db, "a", {{"after", "v"}})); });
  other.join();
  ASSERT_TRUE(db->View([](Txn& t) -> Status {
    EXPECT_FALSE(t.Get("a", "thrown")->has_value());
    EXPECT_TRUE(t.Get("a", "after")->has_value());
    return Ok();
  }));
}

TEST_F(KvTest, CursorWalksBytewiseOrderAndCounts) {
  auto db = OpenOrDie();
  ASSERT_TRUE(db->EnsureBuckets({"m"}));
  ASSERT_TRUE(PutAll(*db, "m", {{"b", "2"}, {"a", "1"}, {"B", "0"}, {"ab", "3"}, {std::string("\xff"), "5"}, {"a\x01", "4"}}));
  ASSERT_TRUE(db->View([](Txn& t) -> Status {
    EXPECT_EQ(*t.Count("m"), 6u);
    auto c = t.OpenCursor("m");
    EXPECT_TRUE(c);
    std::vector<std::string> forward, backward;
    for (auto e = c->First(); e; e = c->Next()) forward.emplace_back(e->key);
    for (auto e = c->Last(); e; e = c->Prev()) backward.emplace_back(e->key);
    EXPECT_EQ(forward, (std::vector<std::string>{"B", "a", "a\x01", "ab", "b", "\xff"}));
    EXPECT_EQ(backward, (std::vector<std::string>(forward.rbegin(), forward.rend())));
    auto s = c->Seek("aa");
    EXPECT_TRUE(s && s->key == "ab");
    EXPECT_FALSE(c->Seek("\xff\x01"));
    return Ok();
  }));
  // Deleting under a cursor while walking: Next continues after the gap.
  ASSERT_TRUE(db->Update([](Txn& t) -> Status {
    auto c = t.OpenCursor("m");
    for (auto e = c->First(); e; e = c->Next()) {
      if (e->key.starts_with("a")) {
        if (auto st = c->Delete(); !st) return st;
      }
    }
    return Ok();
  }));
  ASSERT_TRUE(db->View([](Txn& t) -> Status {
    EXPECT_EQ(*t.Count("m"), 3u);
    return Ok();
  }));
}

TEST_F(KvTest, LargeValuesGrowTheMap) {
  Options o;
  o.initial_map_size = size_t{1} << 20;  // 1 MiB: the 50 MiB value must grow it
  auto db = OpenOrDie(o);
  ASSERT_TRUE(db->EnsureBuckets({"blob"}));
  std::string big(50u << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  ASSERT_TRUE(PutAll(*db, "blob", {{"k", big}}));
  db.reset();
  db = OpenOrDie(o);
  ASSERT_TRUE(db->View([&](Txn& t) -> Status {
    auto v = t.Get("blob", "k");
    EXPECT_TRUE(v && *v);
    EXPECT_TRUE(**v == big);
    return Ok();
  }));
}

// A value written in place is read back whole, replaces an earlier one,
// and grows the map like any other write.
TEST_F(KvTest, ReservedValuesAreWrittenInPlace) {
  Options o;
  o.initial_map_size = size_t{1} << 20;
  auto db = OpenOrDie(o);
  ASSERT_TRUE(db->EnsureBuckets({"blob"}));
  ASSERT_TRUE(PutAll(*db, "blob", {{"k", "old"}}));
  const size_t size = 3u << 20;
  ASSERT_TRUE(db->Update([&](Txn& t) -> Status {
    auto room = t.Reserve("blob", "k", size);
    if (!room) return room.error();
    EXPECT_EQ(room->size(), size);
    for (size_t i = 0; i < size; ++i) (*room)[i] = static_cast<char>(i % 251);
    return Ok();
  }));
  ASSERT_TRUE(db->View([&](Txn& t) -> Status {
    auto v = t.Get("blob", "k");
    EXPECT_TRUE(v && *v && (*v)->size() == size);
    for (size_t i = 0; i < size; i += 4099) EXPECT_EQ((**v)[i], static_cast<char>(i % 251));
    EXPECT_FALSE(t.Reserve("blob", "x", 1));  // read-only
    return Ok();
  }));
}

// A map at its largest size refuses the write that needs more with
// kErrStorageFull, grouped or not: nothing of it is kept, and the file
// still serves reads, small writes and deletes, also after reopening.
TEST_F(KvTest, WriteBeyondTheLargestMapIsStorageFullAndKeepsTheFileUsable) {
  Options o;
  o.initial_map_size = o.max_map_size = size_t{1} << 20;
  auto db = OpenOrDie(o);
  ASSERT_TRUE(db->EnsureBuckets({"b"}));
  ASSERT_TRUE(PutAll(*db, "b", {{"keep", "v"}, {"gone", "v"}}));
  const std::string big(2u << 20, 'x');
  auto st = PutAll(*db, "b", {{"k1", "small"}, {"big", big}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrStorageFull)) << st.error().Text();
  st = db->UpdateGrouped([&](Txn& t) { return t.Put("b", "big", big); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrStorageFull)) << st.error().Text();
  EXPECT_EQ(db->MapSize(), size_t{1} << 20);
  ASSERT_TRUE(db->UpdateGrouped([](Txn& t) { return t.Delete("b", "gone"); }));
  ASSERT_TRUE(PutAll(*db, "b", {{"k2", "small"}}));
  db.reset();
  db = OpenOrDie(o);
  ASSERT_TRUE(db->View([](Txn& t) -> Status {
    EXPECT_EQ(*t.Count("b"), 2u);
    EXPECT_TRUE(*t.Get("b", "keep"));
    EXPECT_TRUE(*t.Get("b", "k2"));
    EXPECT_FALSE(*t.Get("b", "k1"));
    return Ok();
  }));
}

// A commit the disk refuses (here the file size limit; a full volume
// answers the same way) is kErrStorageFull, not a crash, and the database
// goes on: reads, and a delete that reuses the file's free pages. In a
// child process, whose file size limit can be lowered freely.
TEST_F(KvTest, CommitTheDiskRefusesIsStorageFull) {
  {
    auto db = OpenOrDie();
    ASSERT_TRUE(db->EnsureBuckets({"b"}));
    // Several commits, so the file holds free pages for later deletes.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(PutAll(*db, "b", {{"k" + std::to_string(i), std::string(500, 'v')}}));
  }
  struct stat sb {};
  ASSERT_EQ(stat(path_.c_str(), &sb), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = static_cast<rlim_t>(sb.st_size);
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
    auto db = Db::Open(path_);
    if (!db) _exit(3);
    auto st = PutAll(**db, "b", {{"big", std::string(1u << 20, 'x')}});
    if (st) _exit(4);
    if (!st.error().Is(kErrStorageFull)) _exit(5);
    auto del = (*db)->Update([](Txn& t) { return t.Delete("b", "k3"); });
    if (!del) _exit(7);
    uint64_t n = 0;
    if (!(*db)->View([&](Txn& t) -> Status {
          n = *t.Count("b");
          return Ok();
        })) {
      _exit(8);
    }
    _exit(n == 19 ? 0 : 9);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Measure tells the file's size from the data it holds: deleting frees
// pages inside the file, which does not shrink.
TEST_F(KvTest, MeasureCountsPagesInUseNotTheFileSize) {
  auto db = OpenOrDie();
  ASSERT_TRUE(db->EnsureBuckets({"b"}));
  auto empty = db->Measure();
  ASSERT_TRUE(empty);
  ASSERT_TRUE(PutAll(*db, "b", {{"big", std::string(4u << 20, 'x')}}));
  auto full = db->Measure();
  ASSERT_TRUE(full);
  EXPECT_GE(full->used_bytes, empty->used_bytes + (4u << 20));
  EXPECT_GE(full->file_bytes, full->used_bytes);
  ASSERT_TRUE(db->Update([](Txn& t) { return t.Delete("b", "big"); }));
  ASSERT_TRUE(PutAll(*db, "b", {{"k", "v"}}));  // the pages freed above are free from this commit on
  auto after = db->Measure();
  ASSERT_TRUE(after);
  EXPECT_GE(after->file_bytes, full->file_bytes);
  EXPECT_LT(after->used_bytes, empty->used_bytes + (64u << 10));
  struct stat sb {};
  ASSERT_EQ(stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(after->device, static_cast<uint64_t>(sb.st_dev));
}

// The default map reserves address space generously; where the address
// space is limited, Open settles for the largest map that fits.
TEST_F(KvTest, MapSizeFallsBackUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory already exceeds any address space limit";
#else
  EXPECT_EQ(OpenOrDie()->MapSize(), Options{}.initial_map_size);
  const pid_t pid = fork();
  if (pid == 0) {
    const rlim_t limit = rlim_t{16} << 30;
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(2);
    auto db = Db::Open(path_);
    if (!db) _exit(3);
    if ((*db)->MapSize() >= limit) _exit(4);
    if (!(*db)->EnsureBuckets({"a"}) || !PutAll(**db, "a", {{"k", "v"}})) _exit(5);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST_F(KvTest, ReadersSeeOneSnapshotWhileAWriterCommits) {
  auto db = OpenOrDie();
  ASSERT_TRUE(db->EnsureBuckets({"acct"}));
  ASSERT_TRUE(PutAll(*db, "acct", {{"x", "100"}, {"y", "0"}}));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Moves value from x to y; every commit keeps x + y == 100.
    for (int i = 1; i <= 200; ++i) {
      auto st = db->Update([&](Txn& t) -> Status {
        if (auto s = t.Put("acct", "x", std::to_string(100 - i % 101)); !s) return s;
        return t.Put("acct", "y", std::to_string(i % 101));
      });
      ASSERT_TRUE(st);
    }
    stop = true;
  });
  int reads = 0;
  while (!stop || reads < 10) {
    ASSERT_TRUE(db->View([&](Txn& t) -> Status {
      const int x = std::stoi(std::string(**t.Get("acct", "x")));
      std::this_thread::yield();  // give the writer a chance to commit mid-read
      const int y = std::stoi(std::string(**t.Get("acct", "y")));
      EXPECT_EQ(x + y, 100);
      return Ok();
    }));
    ++reads;
  }
  writer.join();
}

TEST_F(KvTest, ClosedDatabaseFailsCleanly) {
  auto db = OpenOrDie();
  ASSERT_TRUE(db->EnsureBuckets({"a"}));
  EXPECT_TRUE(db->IsOpen());
  db->Close();
  EXPECT_FALSE(db->IsOpen());
  db->Close();
  EXPECT_TRUE(db->View([](Txn&) { return Ok(); }).error().Is(kErrClosed));
  EXPECT_TRUE(PutAll(*db, "a", {{"k", "v"}}).error().Is(kErrClosed));
}

// Many threads at once, so that calls share commits. Call i of thread t
// writes two keys, then returns an error (i % 3 == 0), throws (i % 3 == 1) or
// succeeds: each call must land whole or not at all, whatever its group
// neighbours did; an error or exception reaches only its own caller, and
// leadership passes on after a throw (a stuck leader would leave every later
// caller waiting).
TEST_F(KvTest, GroupedUpdatesStayAtomicEachAndFailAlone) {
  Options o;
  o.initial_map_size = size_t{256} << 10;  // small: groups also hit map growth
  auto db = OpenOrDie(o);
  ASSERT_TRUE(db->EnsureBuckets({"g"}));
  constexpr int kThreads = 16, kCalls = 60;
  const ErrorId kRefused{"refused"};
  const std::string value(2000, 'v');
  // Every call, failing and throwing ones too, is counted in exactly one
  // group, and each group once however often the map grew under it.
  const GroupCommitMetrics& stats = GroupCommits();
  const double calls_before = stats.batch_size.Sum();
  auto groups = [](const metrics::Histogram& h) {
    uint64_t n = 0;
    for (size_t i = 0; i <= h.Bounds().size(); ++i) n += h.BucketCount(i);
    return n;
  };
  const uint64_t groups_before = groups(stats.batch_size);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        const bool fail = i % 3 == 0, throws = i % 3 == 1;
        try {
          auto st = db->UpdateGrouped([&](Txn& txn) -> Status {
            if (auto s = txn.Put("g", "a/" + id, value); !s) return s;
            if (auto s = txn.Put("g", "b/" + id, value); !s) return s;
            if (throws) throw Thrown(id);
            if (fail) return kRefused;
            return Ok();
          });
          if (throws || (fail ? !st.error().Is(kRefused) : !st)) ++wrong;
        } catch (const Thrown& e) {
          if (!throws || e.what() != id) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stats.batch_size.Sum() - calls_before, double{kThreads} * kCalls);
  const uint64_t grouped = groups(stats.batch_size) - groups_before;
  EXPECT_GE(grouped, 1u);
  EXPECT_LE(grouped, uint64_t{kThreads} * kCalls);
  EXPECT_EQ(groups(stats.commit_seconds), groups(stats.batch_size));
  ASSERT_TRUE(db->UpdateGrouped([](Txn& t) { return t.Put("g", "after", "v"); }));
  db.reset();
  db = OpenOrDie(o);
  ASSERT_TRUE(db->View([&](Txn& txn) -> Status {
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        const bool kept = i % 3 == 2;
        EXPECT_EQ(txn.Get("g", "a/" + id)->has_value(), kept) << id;
        EXPECT_EQ(txn.Get("g", "b/" + id)->has_value(), kept) << id;
      }
    }
    EXPECT_EQ(*txn.Count("g"), 2u * kThreads * (kCalls / 3) + 1);
    return Ok();
  }));
}

TEST_F(KvTest, GroupedUpdateOnClosedDatabaseFails) {
  auto db = OpenOrDie();
  ASSERT_TRUE(db->EnsureBuckets({"g"}));
  db->Close();
  EXPECT_TRUE(db->UpdateGrouped([](Txn& t) { return t.Put("g", "k", "v"); }).error().Is(kErrClosed));
}

// Whether LMDB syncs data and meta pages at every commit; a database opened
// otherwise could lose acknowledged writes in a crash.
bool SyncsEveryCommit(const Db& db) {
  return (db.EnvFlags() & (MDB_NOSYNC | MDB_NOMETASYNC | MDB_MAPASYNC)) == 0;
}

// Runs `child` in a forked process and returns its exit status.
template <class F>
pid_t Fork(F child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

pid_t SpawnProbe(const std::string& path, int wait_ms) {
  const std::string wait = std::to_string(wait_ms);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(KV_PROBE_PATH, "kv_probe", path.c_str(), wait.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST_F(KvTest, SecondProcessWaitsForTheLockThenTimesOut) {
  auto db = OpenOrDie();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitExit(SpawnProbe(path_, 300)), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // Once the holder closes, an opener waiting without limit gets in.
  const pid_t waiter = SpawnProbe(path_, -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  db->Close();
  EXPECT_EQ(WaitExit(waiter), 0);
}

// A grouped call that returned success is on disk: the child reports each
// success through a pipe while others are still being committed, and is
// killed mid-stream; every reported key is there after reopening.
TEST_F(KvTest, GroupedUpdateIsCommittedWhenItReturns) {
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  const pid_t pid = Fork([&] {
    close(acks[0]);
    auto db = Db::Open(path_);
    if (!db || !(*db)->EnsureBuckets({"mail"})) return 1;
    const std::string flags = SyncsEveryCommit(**db) ? "durable\n" : "not durable\n";
    if (write(acks[1], flags.data(), flags.size()) < 0) return 3;
    std::mutex pipe_mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0;; ++i) {
          const std::string key = "k" + std::to_string(t * 100000 + i) + "\n";
          if (!(*db)->UpdateGrouped([&](Txn& txn) { return txn.Put("mail", key, std::string(500, 'x')); })) _exit(2);
          std::lock_guard lock(pipe_mu);
          if (write(acks[1], key.data(), key.size()) < 0) _exit(3);
        }
      });
    }
    for (auto& th : threads) th.join();
    return 0;
  });
  close(acks[1]);
  std::vector<std::string> acked;
  std::string pending;
  char buf[4096];
  while (acked.size() < 300) {
    const ssize_t n = read(acks[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      acked.push_back(pending.substr(0, nl + 1));
    }
  }
  kill(pid, SIGKILL);
  EXPECT_EQ(WaitExit(pid), 100 + SIGKILL);
  close(acks[0]);
  EXPECT_EQ(acked.front(), "durable\n");
  acked.erase(acked.begin());

  auto db = OpenOrDie();
  ASSERT_TRUE(db->View([&](Txn& t) -> Status {
    for (const auto& key : acked) EXPECT_TRUE(t.Get("mail", key)->has_value()) << key;
    return Ok();
  }));
}

TEST_F(KvTest, CommittedDataSurvivesKill9) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = Fork([&] {
    auto db = Db::Open(path_);
    if (!db) return 1;
    if (!(*db)->EnsureBuckets({"mail"})) return 2;
    for (int i = 0; i < 100; ++i) {
      if (!PutAll(**db, "mail", {{"k" + std::to_string(1000 + i), std::string(1000, 'x')}})) return 3;
    }
    // Leave a read transaction open, so its reader slot is stale after the kill.
    (void)(*db)->View([&](Txn&) -> Status {
      (void)!write(ready[1], SyncsEveryCommit(**db) ? "D" : "N", 1);
      pause();
      return Ok();
    });
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'D') << "opened without durable commits";
  kill(pid, SIGKILL);
  EXPECT_EQ(WaitExit(pid), 100 + SIGKILL);
  close(ready[0]);
  close(ready[1]);

  auto db = OpenOrDie();
  ASSERT_TRUE(db->View([](Txn& t) -> Status {
    EXPECT_EQ(*t.Count("mail"), 100u);
    return Ok();
  }));
  ASSERT_TRUE(PutAll(*db, "mail", {{"after", "restart"}}));
}

}  // namespace
}  // namespace kestrune::kv
