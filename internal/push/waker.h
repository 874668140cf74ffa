#pragma once

// The wake-up that follows an envelope stored for an offline user: one
// background task per envelope, waking each of the user's devices in turn.

#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace kestrune::push {

class Notifier;
class Store;

class Waker {
 public:
  static constexpr std::chrono::seconds kWakeLimit{10};

  Waker(Store& store, Notifier& notifier, boost::asio::any_io_executor executor)
      : store_(store), notifier_(notifier), executor_(std::move(executor)) {}

  // Starts the task for `pubkey` and returns at once. For each of the
  // user's tokens in device-tag order: "push: wake sent for K"; a token the
  // gateway calls dead is removed from every user and device; other
  // failures are logged and the next token is tried.
  void Start(std::string pubkey);

 private:
  Store& store_;
  Notifier& notifier_;
  boost::asio::any_io_executor executor_;
};

}  // namespace kestrune::push
