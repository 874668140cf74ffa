#include "lib/kv/async.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lib/base/test_dir.h"

namespace kestrune::kv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Thrown : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What one awaited call saw when it resumed.
struct Seen {
  std::atomic<bool> done{false};
  Status result = Ok();
  std::string thrown;
  std::thread::id thread;
  bool visible = false;  // its key, read in a fresh transaction on resumption
};

// An io_context run by one thread of its own: the callers' executor.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    thread_.join();
  }
  asio::io_context& Io() { return io_; }
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Starts one awaited grouped call on `loop` that puts `key` (a value of
// `size` bytes) and then fails with `refuse` or throws when asked.
void Start(Loop& loop, Db& db, Seen& seen, std::string key, size_t size = 16, bool refuse = false,
           bool throws = false) {
  auto call = [&loop, &db, &seen, key, size, refuse, throws]() -> asio::awaitable<void> {
    auto fn = [key, size, refuse, throws](Txn& txn) -> Status {
      if (auto st = txn.Put("g", key, std::string(size, 'v')); !st) return st;
      if (throws) throw Thrown(key);
      if (refuse) return Error::Msg("refused");
      return Ok();
    };
    try {
      seen.result = co_await AsyncUpdateGrouped(db, std::move(fn), asio::use_awaitable);
    } catch (const Thrown& e) {
      seen.thrown = e.what();
    }
    seen.thread = std::this_thread::get_id();
    (void)db.View([&](Txn& txn) -> Status {
      auto v = txn.Get("g", key);
      seen.visible = v && v->has_value();
      return Ok();
    });
    seen.done = true;
    co_return;
  };
  asio::co_spawn(loop.Io(), std::move(call), asio::detached);
}

bool WaitDone(const Seen& seen, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!seen.done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  return seen.done;
}

// A grouped call that holds the committer inside its own transaction until
// released, so that the calls made meanwhile all wait for the next group.
class Blocker {
 public:
  explicit Blocker(Db& db) {
    std::promise<void> entered;
    auto in = entered.get_future();
    thread_ = std::thread([&db, &entered, this] {
      (void)db.UpdateGrouped([&](Txn& txn) -> Status {
        entered.set_value();
        release_.get_future().wait();
        return txn.Put("g", "blocker", "b");
      });
    });
    in.wait();
  }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  ~Blocker() {
    Release();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
  std::thread thread_;
};

class KvAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Db::Open(path_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->EnsureBuckets({"g"}));
  }
  testing::TempDir dir_;
  const std::string path_ = dir_ / "async.db";
  std::unique_ptr<Db> db_;
};

// Nothing resumes before the commit holding it: while one group is held
// open, the calls queued behind it stay suspended; each then resumes on the
// caller's thread with its changes committed (visible to a new reader).
// In the one group behind the blocker, a refusing call and a throwing call
// lose only their own changes: the refusal comes back as its status, the
// exception is rethrown in its own coroutine, and the others commit.
TEST_F(KvAsyncTest, CallsResumeOnTheirExecutorAfterTheirCommitAndFailAlone) {
  Loop loop;
  std::vector<Seen> seen(6);
  {
    Blocker blocker(*db_);
    for (size_t i = 0; i < seen.size(); ++i) {
      Start(loop, *db_, seen[i], "k" + std::to_string(i), 16, i == 1, i == 2);
    }
    std::this_thread::sleep_for(100ms);
    for (const auto& s : seen) EXPECT_FALSE(s.done) << "resumed before the commit holding it";
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_TRUE(WaitDone(seen[i])) << i;
    EXPECT_EQ(seen[i].thread, loop.Id()) << i;
    switch (i) {
      case 1:
        EXPECT_EQ(seen[i].result.error().Text(), "refused");
        EXPECT_FALSE(seen[i].visible);
        break;
      case 2:
        EXPECT_EQ(seen[i].thrown, "k2");
        EXPECT_FALSE(seen[i].visible);
        break;
      default:
        EXPECT_TRUE(seen[i].result) << i << ": " << seen[i].result.error().Text();
        EXPECT_TRUE(seen[i].visible) << i;
    }
  }
  // The committed ones survive a reopen.
  db_.reset();
  auto db = Db::Open(path_);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->View([](Txn& txn) -> Status {
    EXPECT_TRUE(txn.Get("g", "k0")->has_value());
    EXPECT_FALSE(txn.Get("g", "k1")->has_value());
    EXPECT_FALSE(txn.Get("g", "k2")->has_value());
    EXPECT_TRUE(txn.Get("g", "k5")->has_value());
    return Ok();
  }));
}

// A commit that cannot be written fails every call in it, blocking and
// awaited ones alike, including those whose own changes were small; the
// next group commits as usual. The write fails for the file size limit, in
// a child process so that the limit stays there.
TEST_F(KvAsyncTest, AFailedCommitFailsItsWholeGroup) {
  db_.reset();
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    auto opened = Db::Open(path_);
    if (!opened) _exit(10);
    Db& db = **opened;
    Loop loop;
    std::vector<Seen> seen(3);
    Status blocking = Ok();
    std::thread sync_caller;
    {
      Blocker blocker(db);
      rlimit limit{};
      getrlimit(RLIMIT_FSIZE, &limit);
      const rlimit small{1 << 20, limit.rlim_max};
      if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(11);
      Start(loop, db, seen[0], "small", 16);
      Start(loop, db, seen[1], "large", 4 << 20);  // needs the file past the limit
      Start(loop, db, seen[2], "small2", 16);
      sync_caller = std::thread([&] { blocking = db.UpdateGrouped([](Txn& t) { return t.Put("g", "sync", "s"); }); });
      std::this_thread::sleep_for(100ms);
    }
    sync_caller.join();
    for (auto& s : seen) {
      if (!WaitDone(s)) _exit(12);
      if (s.result || s.visible) _exit(13);
    }
    if (blocking) _exit(14);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(15);
    Seen after;
    Start(loop, db, after, "after", 16);
    if (!WaitDone(after) || !after.result || !after.visible) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the _exit codes in the child";
}

// Close waits for the calls already queued, which commit and resume; calls
// made once it has begun resume with kErrClosed; none is answered twice or
// left suspended.
TEST_F(KvAsyncTest, CloseAnswersTheCallsInFlight) {
  Loop loop;
  std::vector<Seen> queued(20);
  std::thread closer;
  std::atomic<bool> closed{false};
  {
    Blocker blocker(*db_);
    for (size_t i = 0; i < queued.size(); ++i) Start(loop, *db_, queued[i], "q" + std::to_string(i));
    std::this_thread::sleep_for(50ms);
    closer = std::thread([&] {
      db_->Close();
      closed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(closed) << "Close returned with calls in flight";
  }
  closer.join();
  for (size_t i = 0; i < queued.size(); ++i) {
    ASSERT_TRUE(WaitDone(queued[i])) << i;
    EXPECT_TRUE(queued[i].result) << i << ": " << queued[i].result.error().Text();
  }
  Seen late;
  Start(loop, *db_, late, "late");
  ASSERT_TRUE(WaitDone(late));
  EXPECT_TRUE(late.result.error().Is(kErrClosed));

  db_.reset();
  auto db = Db::Open(path_);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->View([&](Txn& txn) -> Status {
    for (size_t i = 0; i < queued.size(); ++i) EXPECT_TRUE(txn.Get("g", "q" + std::to_string(i))->has_value()) << i;
    return Ok();
  }));
}

}  // namespace
}  // namespace kestrune::kv
