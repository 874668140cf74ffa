#include "internal/push/waker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/push/notifier.h"
#include "internal/push/store.h"
#include "lib/limits/refusals.h"
#include "lib/log/log.h"

namespace kestrune::push {

Waker::Waker(Store& store, Notifier& notifier, boost::asio::any_io_executor executor,
             boost::asio::thread_pool* blocking, Limits limits, const Clock& clock, SleepUntil sleep)
    : store_(store),
      notifier_(notifier),
      executor_(std::move(executor)),
      blocking_(blocking),
      limits_(limits),
      clock_(clock),
      sleep_(std::move(sleep)) {}

size_t Waker::Following() const {
  std::lock_guard lock(mu_);
  return users_.size();
}

void Waker::Start(std::string pubkey) {
  // A user already followed only needs to be told that there is more.
  auto coalesce = [&] {
    auto it = users_.find(pubkey);
    if (it == users_.end()) return false;
    it->second.again = true;
    limits::Refused(limits::Refusal::kWakeCoalesced);
    return true;
  };
  {
    std::lock_guard lock(mu_);
    if (coalesce()) return;
  }
  // Most users reached here have no device registered: that answer is one
  // read transaction, cheap enough for the caller's thread, and only a wake
  // with tokens to try becomes a task.
  auto tokens = List(pubkey);
  if (!tokens) return;
  bool run_now = false;
  {
    std::lock_guard lock(mu_);
    if (coalesce()) return;
    if (users_.size() >= limits_.users) {
      limits::Refused(limits::Refusal::kWakeQueueFull);
      return;
    }
    users_.emplace(pubkey, User{});
    if (in_flight_ < limits_.in_flight) {
      ++in_flight_;
      run_now = true;
    } else {
      waiting_.push_back(pubkey);
    }
  }
  if (run_now) boost::asio::co_spawn(executor_, Run(std::move(pubkey), std::move(tokens)), boost::asio::detached);
}

std::optional<std::vector<TokenRecord>> Waker::List(const std::string& pubkey) {
  auto tokens = store_.ListByPubkey(pubkey, kMaxTokensPerKey);
  if (!tokens) {
    log::Printf("push: list tokens for {}: {}", pubkey, tokens.error().Text());
    return std::nullopt;
  }
  if (tokens->empty()) {
    log::Printf("push: no tokens for offline recipient {} — no wake sent", pubkey);
    return std::nullopt;
  }
  return std::move(*tokens);
}

// Runs with an in-flight place. `tokens` are the first round's when the
// caller has listed them already.
boost::asio::awaitable<void> Waker::Run(std::string pubkey, std::optional<std::vector<TokenRecord>> tokens) {
  for (;;) {
    // The tokens as they are when the round starts: a device registered or
    // dropped since the envelope came counts as it is now.
    if (!tokens) tokens = List(pubkey);
    if (!tokens) {
      ReleasePlace();
      std::lock_guard lock(mu_);
      users_.erase(pubkey);
      co_return;
    }
    const Clock::TimePoint started = clock_.Now();
    {
      std::lock_guard lock(mu_);
      users_[pubkey].again = false;  // this round covers what came so far
    }
    co_await WakeAll(pubkey, *tokens);
    tokens.reset();
    ReleasePlace();
    co_await Sleep(started + limits_.window);
    std::lock_guard lock(mu_);
    auto it = users_.find(pubkey);
    if (it == users_.end() || !it->second.again) {
      if (it != users_.end()) users_.erase(it);
      co_return;
    }
    // The trailing round: it takes a place like any other.
    if (in_flight_ >= limits_.in_flight) {
      waiting_.push_back(pubkey);
      co_return;
    }
    ++in_flight_;
  }
}

void Waker::ReleasePlace() {
  std::string next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      --in_flight_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  boost::asio::co_spawn(executor_, Run(std::move(next), std::nullopt), boost::asio::detached);
}

boost::asio::awaitable<void> Waker::WakeAll(const std::string& pubkey, const std::vector<TokenRecord>& tokens) {
  for (const auto& rec : tokens) {
    const std::chrono::milliseconds limit = kWakeLimit;
    std::string token = rec.token;
    Status st = co_await notifier_.Wake(std::move(token), limit);
    if (st) {
      log::Printf("push: wake sent for {}", pubkey);
    } else if (st.error().Is(kErrTokenInvalid)) {
      log::Printf("push: token invalid for {} — removing", pubkey);
      if (blocking_ != nullptr) {
        auto forget = [this, token = rec.token]() -> boost::asio::awaitable<Status> {
          co_return store_.DeleteToken(token);
        };
        Status deleted = co_await boost::asio::co_spawn(*blocking_, std::move(forget), boost::asio::use_awaitable);
        (void)deleted;
      } else {
        (void)store_.DeleteToken(rec.token);
      }
    } else {
      log::Printf("push: wake FAILED for {}: {}", pubkey, st.error().Text());
    }
  }
}

boost::asio::awaitable<void> Waker::Sleep(Clock::TimePoint t) {
  if (sleep_) {
    co_await sleep_(t);
    co_return;
  }
  const auto left = t - clock_.Now();
  if (left <= Clock::TimePoint::duration::zero()) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
}

}  // namespace kestrune::push
