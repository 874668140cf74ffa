#pragma once

// The wake-up that follows an envelope stored for an offline user: one
// background task per envelope, waking each of the user's devices in turn.

#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class thread_pool;
}

namespace kestrune::push {

class Notifier;
class Store;

class Waker {
 public:
  static constexpr std::chrono::seconds kWakeLimit{10};

  // The tasks run on `executor`; deleting a dead token (a durable commit)
  // runs on `blocking` when given.
  Waker(Store& store, Notifier& notifier, boost::asio::any_io_executor executor,
        boost::asio::thread_pool* blocking = nullptr)
      : store_(store), notifier_(notifier), executor_(std::move(executor)), blocking_(blocking) {}

  // Lists the user's tokens (a read transaction, on the calling thread)
  // and, when there are any, starts the task that wakes them and returns at
  // once. For each token in device-tag order: "push: wake sent for K"; a
  // token the gateway calls dead is removed from every user and device;
  // other failures are logged and the next token is tried.
  void Start(std::string pubkey);

 private:
  Store& store_;
  Notifier& notifier_;
  boost::asio::any_io_executor executor_;
  boost::asio::thread_pool* blocking_;
};

}  // namespace kestrune::push
