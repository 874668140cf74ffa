// Group commit: calls queued for a database's committer thread, which runs
// many of them in one durable write transaction.
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/kv/commit_metrics.h"
#include "lib/kv/env.h"
#include "lib/kv/kv.h"

namespace kestrune::kv {

struct Db::Queued {
  GroupCall* call;
  bool owned;
};

struct Db::Outcome {
  Status result = Ok();
  std::exception_ptr thrown;
};

namespace {

// The waiting side of UpdateGrouped: Done wakes the caller's thread.
class BlockingCall final : public Db::GroupCall {
 public:
  explicit BlockingCall(const std::function<Status(Txn&)>& fn) : fn_(fn) {}
  Status Run(Txn& txn) override { return fn_(txn); }
  void Done(Status result, std::exception_ptr thrown) noexcept override {
    // Notified under the lock: the caller may destroy this call as soon as
    // it sees `done_`.
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    thrown_ = std::move(thrown);
    done_ = true;
    cv_.notify_one();
  }
  Status Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    if (thrown_) std::rethrow_exception(thrown_);
    return result_;
  }

 private:
  const std::function<Status(Txn&)>& fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Status result_ = Ok();
  std::exception_ptr thrown_;
};

}  // namespace

bool Db::Enqueue(GroupCall* call, bool owned, bool wait_for_room) {
  std::unique_lock lock(env_->group_mu);
  if (wait_for_room) {
    ++env_->group_room_waiters;
    env_->group_room.wait(lock, [&] { return env_->group_stop || env_->group_queue.size() < kMaxGroupQueue; });
    --env_->group_room_waiters;
  }
  if (env_->group_stop) return false;
  if (!env_->committer.joinable()) {
    try {
      env_->committer = std::thread([this] { CommitLoop(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  env_->group_queue.push_back({call, owned});
  // The committer takes everything queued when it finishes a commit; only
  // an idle one needs waking, but telling it apart costs a flag as much as
  // the notify costs when nobody waits.
  env_->group_work.notify_one();
  return true;
}

Status Db::UpdateGrouped(const std::function<Status(Txn&)>& fn) {
  BlockingCall call(fn);
  if (!Enqueue(&call, false, true)) return kErrClosed;
  return call.Wait();
}

void Db::UpdateGroupedAsync(std::unique_ptr<GroupCall> call) {
  GroupCall* raw = call.get();
  if (!Enqueue(raw, true, false)) {
    raw->Done(kErrClosed, nullptr);
    return;
  }
  call.release();  // the queue owns it now
}

void Db::CommitLoop() {
  std::vector<Queued> group;
  std::vector<Outcome> outcomes;
  std::unique_lock lock(env_->group_mu);
  for (;;) {
    env_->group_work.wait(lock, [&] { return env_->group_stop || !env_->group_queue.empty(); });
    // Close waits for this thread, so whatever was queued before it is
    // answered before the file goes.
    if (env_->group_queue.empty()) return;
    group.clear();
    while (!env_->group_queue.empty() && group.size() < kMaxGroup) {
      auto [call, owned] = env_->group_queue.front();
      env_->group_queue.pop_front();
      group.push_back({call, owned});
    }
    if (env_->group_room_waiters != 0) env_->group_room.notify_all();
    lock.unlock();
    outcomes.assign(group.size(), Outcome{});
    GroupCommitMetrics& stats = GroupCommits();
    stats.batch_size.Observe(static_cast<double>(group.size()));
    const auto commit_start = std::chrono::steady_clock::now();
    try {
      CommitGroup(group, outcomes);
    } catch (...) {
      // Not a member's exception (those stay with their calls) but the
      // commit's own, such as running out of memory: the group fails.
      for (Outcome& o : outcomes) o.result = Error::Msg("group commit failed");
    }
    stats.commit_seconds.Observe(metrics::SecondsSince(commit_start));
    for (size_t i = 0; i < group.size(); ++i) {
      Outcome& o = outcomes[i];
      if (o.thrown && o.result) o.result = Error::Msg("grouped update threw");
      group[i].call->Done(std::move(o.result), std::move(o.thrown));
      if (group[i].owned) delete group[i].call;
    }
    lock.lock();
  }
}

namespace {
// A member of a group failed or threw on the fast path (see CommitGroup).
constexpr ErrorId kErrMemberFailed{"kv: a grouped call failed"};
}  // namespace

void Db::CommitGroup(const std::vector<Queued>& group, std::vector<Outcome>& outcomes) {
  // Most groups have no failing member, so every call first runs straight in
  // the write transaction: a nested transaction costs LMDB 3 MiB of page
  // lists and a copy of each page it touches. When one fails or throws, that
  // attempt is dropped whole and the group runs again below, each call in a
  // nested transaction of its own, so the failure stays that call's (calls
  // may run more than once; see UpdateGrouped).
  bool member_failed = false;
  Status fast = Write([&](void* parent, Opened& opened) -> Status {
    opened.clear();
    for (const Queued& q : group) {
      Txn txn(*env_, parent, true);
      Status fst = Ok();
      try {
        fst = q.call->Run(txn);
      } catch (...) {
        fst = Error(kErrMemberFailed);
      }
      if (txn.map_full_) return kErrMapFull;
      if (!fst) {
        member_failed = true;
        return Error(kErrMemberFailed);
      }
      for (auto& o : txn.opened_) opened.push_back(std::move(o));
    }
    return Ok();
  });
  if (!member_failed) {
    for (Outcome& o : outcomes) o = Outcome{};
    if (!fast) {
      for (Outcome& o : outcomes) o.result = fast.error();
    }
    return;
  }
  Status st = Write([&](void* parent, Opened& opened) -> Status {
    opened.clear();
    for (size_t i = 0; i < group.size(); ++i) {
      Outcome& out = outcomes[i];
      out = Outcome{};
      TxnHandle child;
      if (const int rc = child.Begin(env_->env, static_cast<MDB_txn*>(parent), 0); rc != 0) {
        if (rc == MDB_MAP_FULL) return kErrMapFull;
        out.result = LmdbError(rc);
        continue;
      }
      Txn txn(*env_, child.get(), true);
      Status fst = Ok();
      try {
        fst = group[i].call->Run(txn);
      } catch (...) {
        out.thrown = std::current_exception();  // its changes go with the child
        continue;
      }
      if (txn.map_full_) return kErrMapFull;
      if (!fst) {
        out.result = fst;  // this call's changes go; the group's stay
        continue;
      }
      if (const int rc = child.Commit(); rc != 0) {
        if (rc == MDB_MAP_FULL) return kErrMapFull;
        // A failed child commit may leave the parent unusable: nothing of
        // the group is kept.
        return LmdbError(rc);
      }
      for (auto& o : txn.opened_) opened.push_back(std::move(o));
    }
    return Ok();
  });
  if (!st) {
    for (Outcome& o : outcomes) o.result = st.error();
  }
}

GroupCommitMetrics& GroupCommits() {
  static GroupCommitMetrics m;
  return m;
}

}  // namespace kestrune::kv
