#pragma once

// The wake-up that follows an envelope stored for an offline user: a
// background task that wakes each of the user's devices in turn.
//
// Wake-ups are coalesced per user. A phone that wakes collects everything
// waiting for it, so one wake per burst of envelopes does the work of all
// of them; and each wake is an outgoing request (and a push through the
// gateway), so a burst of a hundred envelopes must not become a hundred
// requests per device. A user has at most one wake running, and a new one
// starts at most once per window. An envelope stored while a wake runs or
// inside its window is not dropped: it earns one trailing wake when the
// window ends (the phone may have checked its mailbox just before that
// envelope arrived and gone back to sleep).
//
// Node-wide, at most `in_flight` users are being woken at once (each holds
// one outgoing connection at a time); the others wait their turn in order.
// At most `users` users are followed at once (running, waiting, or inside
// their window); an envelope for a further user gets no wake (it still
// waits in the mailbox for the next connection) and is counted.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/clock.h"

namespace boost::asio {
class thread_pool;
}

namespace kestrune::push {

class Notifier;
class Store;
struct TokenRecord;

struct WakeLimits {
  std::chrono::milliseconds window{5000};
  size_t in_flight = 16;
  size_t users = 4096;
};

class Waker {
 public:
  static constexpr std::chrono::seconds kWakeLimit{10};
  using Limits = WakeLimits;
  // Resumes once the clock reads `t` (tests move a manual clock instead of
  // waiting).
  using SleepUntil = std::function<boost::asio::awaitable<void>(Clock::TimePoint t)>;

  // The tasks run on `executor`; deleting a dead token (a durable commit)
  // runs on `blocking` when given.
  Waker(Store& store, Notifier& notifier, boost::asio::any_io_executor executor,
        boost::asio::thread_pool* blocking = nullptr, Limits limits = {}, const Clock& clock = SystemClock::Instance(),
        SleepUntil sleep = {});

  // Called for every envelope stored for `pubkey`; returns at once. Unless
  // the user's wake is already running or in its window, lists the user's
  // tokens (a read transaction, on the calling thread) and, when there are
  // any, starts (or queues) the task that wakes them. For each token in
  // device-tag order: "push: wake sent for K"; a token the gateway calls
  // dead is removed from every user and device; other failures are logged
  // and the next token is tried.
  void Start(std::string pubkey);

  // Users followed now (running, waiting or inside their window).
  size_t Following() const;

 private:
  struct User {
    bool again = false;  // an envelope came after this round started
  };

  // One user's rounds, holding one of the in-flight places while it wakes.
  boost::asio::awaitable<void> Run(std::string pubkey, std::optional<std::vector<TokenRecord>> tokens);
  boost::asio::awaitable<void> WakeAll(const std::string& pubkey, const std::vector<TokenRecord>& tokens);
  // Hands the caller's in-flight place to the longest-waiting user, or frees
  // it.
  void ReleasePlace();
  std::optional<std::vector<TokenRecord>> List(const std::string& pubkey);
  boost::asio::awaitable<void> Sleep(Clock::TimePoint t);

  Store& store_;
  Notifier& notifier_;
  boost::asio::any_io_executor executor_;
  boost::asio::thread_pool* blocking_;
  const Limits limits_;
  const Clock& clock_;
  const SleepUntil sleep_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, User> users_;
  std::deque<std::string> waiting_;  // users whose round waits for a place
  size_t in_flight_ = 0;
};

}  // namespace kestrune::push
