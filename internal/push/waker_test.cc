#include "internal/push/waker.h"

#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/push/notifier.h"
#include "internal/push/store.h"
#include "lib/base/test_dir.h"
#include "lib/limits/refusals.h"

namespace kestrune::push {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;
using limits::Refusal;

// A timer that only fires when the test says so.
using Gate = std::shared_ptr<asio::steady_timer>;
asio::awaitable<void> Pass(Gate gate) {
  auto [ec] = co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Records each wake request; while `hold` is set a request stays in flight
// until Release.
class FakeNotifier final : public Notifier {
 public:
  explicit FakeNotifier(asio::io_context& io) : io_(io) {}
  asio::awaitable<Status> Wake(std::string token, milliseconds) override {
    sent.push_back(std::move(token));
    if (hold) {
      Gate gate = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
      held_.push_back(gate);
      co_await Pass(gate);
    }
    co_return Ok();
  }
  void Release() {
    hold = false;
    for (auto& g : held_) g->cancel();
    held_.clear();
  }

  std::vector<std::string> sent;
  bool hold = false;

 private:
  asio::io_context& io_;
  std::vector<Gate> held_;
};

// Time for the waker: a manual clock whose sleepers wake when it passes
// their time.
class FakeTime {
 public:
  explicit FakeTime(asio::io_context& io) : io_(io) {}
  Waker::SleepUntil Sleeper() {
    return [this](Clock::TimePoint t) { return SleepUntil(t); };
  }
  void Advance(milliseconds d) {
    clock.Advance(d);
    std::erase_if(sleeping_, [&](auto& s) {
      if (s.first > clock.Now()) return false;
      s.second->cancel();
      return true;
    });
  }
  ManualClock clock;

 private:
  asio::awaitable<void> SleepUntil(Clock::TimePoint t) {
    if (t <= clock.Now()) co_return;
    Gate gate = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
    sleeping_.emplace_back(t, gate);
    co_await Pass(gate);
  }
  asio::io_context& io_;
  std::vector<std::pair<Clock::TimePoint, Gate>> sleeping_;
};

class WakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = kv::Db::Open(dir_ / "push.db").value();
    store_ = Store::New(*db_).value();
  }
  void Devices(const std::string& user, std::initializer_list<const char*> tokens) {
    int tag = 0;
    for (const char* t : tokens) ASSERT_TRUE(store_->Register(user, std::to_string(tag++), {t, "fcm", 1}));
  }
  std::unique_ptr<Waker> NewWaker(Waker::Limits limits = {}) {
    return std::make_unique<Waker>(*store_, notifier_, io_.get_executor(), nullptr, limits, time_.clock,
                                   time_.Sleeper());
  }
  // Runs everything that is ready, without waiting for anything.
  void Settle() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }
  void Advance(milliseconds d) {
    time_.Advance(d);
    Settle();
  }

  kestrune::testing::TempDir dir_;
  std::unique_ptr<kv::Db> db_;
  std::unique_ptr<Store> store_;
  asio::io_context io_;
  FakeNotifier notifier_{io_};
  FakeTime time_{io_};
};

// A burst of envelopes for a user with three devices: three requests at
// once and three more when the window ends, for what came while the first
// were under way.
TEST_F(WakerTest, ABurstWakesEachDeviceOnceAndOnceMoreAfterTheWindow) {
  Devices("alice", {"a", "b", "c"});
  auto waker = NewWaker();
  const uint64_t coalesced = limits::RefusedCount(Refusal::kWakeCoalesced);
  notifier_.hold = true;
  waker->Start("alice");
  Settle();
  for (int i = 0; i < 99; ++i) waker->Start("alice");
  waker->Start("nobody");  // no devices: nothing to follow
  notifier_.Release();
  Settle();
  EXPECT_EQ(notifier_.sent, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(limits::RefusedCount(Refusal::kWakeCoalesced) - coalesced, 99u);
  EXPECT_EQ(waker->Following(), 1u);

  Advance(milliseconds(4999));
  EXPECT_EQ(notifier_.sent.size(), 3u);
  Advance(milliseconds(1));
  EXPECT_EQ(notifier_.sent, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
  // Nothing came after the trailing round started: the user is let go.
  Advance(seconds(5));
  EXPECT_EQ(notifier_.sent.size(), 6u);
  EXPECT_EQ(waker->Following(), 0u);
}

// When the next envelope comes decides when its wake goes out; none is
// ever lost.
TEST_F(WakerTest, AnEnvelopeDuringAWakeOrItsWindowGetsATrailingWake) {
  enum class When { kBeforeTheRoundRuns, kWhileTheRequestIsOut, kLater };
  const struct {
    const char* name;
    When when;
    milliseconds later;    // for kLater: this long after the first
    size_t right_away;     // requests once the second envelope is in
    size_t at_window_end;  // requests once the first window is over
  } cases[] = {
      {"before the round runs: it covers both", When::kBeforeTheRoundRuns, milliseconds(0), 1, 1},
      {"while the request is out", When::kWhileTheRequestIsOut, milliseconds(0), 1, 2},
      {"inside the window", When::kLater, milliseconds(2000), 1, 2},
      {"after the window", When::kLater, milliseconds(5000), 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notifier_.sent.clear();
    const std::string user = std::string("user ") + c.name;
    Devices(user, {"t"});
    auto waker = NewWaker();
    notifier_.hold = c.when == When::kWhileTheRequestIsOut;
    waker->Start(user);
    if (c.when == When::kBeforeTheRoundRuns) waker->Start(user);
    Settle();
    ASSERT_EQ(notifier_.sent.size(), 1u);
    if (c.when == When::kWhileTheRequestIsOut) {
      waker->Start(user);
      notifier_.Release();
    } else if (c.when == When::kLater) {
      Advance(c.later);
      waker->Start(user);
    }
    Settle();
    EXPECT_EQ(notifier_.sent.size(), c.right_away);
    Advance(seconds(5) - c.later);
    EXPECT_EQ(notifier_.sent.size(), c.at_window_end);
    Advance(seconds(10));
    EXPECT_EQ(notifier_.sent.size(), c.at_window_end);
    EXPECT_EQ(waker->Following(), 0u);
  }
}

// Node-wide: two requests in flight, three users followed. The third user
// waits for a place; a fourth gets no wake and is counted.
TEST_F(WakerTest, UsersBeyondThePlacesWaitAndBeyondTheQueueAreRefused) {
  for (const char* u : {"u1", "u2", "u3", "u4"}) Devices(u, {u});
  auto waker = NewWaker({.window = seconds(5), .in_flight = 2, .users = 3});
  const uint64_t full = limits::RefusedCount(Refusal::kWakeQueueFull);
  notifier_.hold = true;
  for (const char* u : {"u1", "u2", "u3", "u4"}) waker->Start(u);
  Settle();
  EXPECT_EQ(notifier_.sent, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(limits::RefusedCount(Refusal::kWakeQueueFull) - full, 1u);
  EXPECT_EQ(waker->Following(), 3u);

  notifier_.Release();
  Settle();
  EXPECT_EQ(notifier_.sent, (std::vector<std::string>{"u1", "u2", "u3"}));
  Advance(seconds(5));
  EXPECT_EQ(waker->Following(), 0u);
  waker->Start("u4");
  Settle();
  EXPECT_EQ(notifier_.sent.back(), "u4");
}

}  // namespace
}  // namespace kestrune::push
