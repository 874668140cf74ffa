#pragma once

// The push sender for device tests: instead of a push message, it starts the
// app on a device attached over the Android Debug Bridge.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cmd/wakegate/fcm.h"
#include "lib/base/error.h"

namespace kestrune::wakegate {

class AdbBridge final : public FcmClient {
 public:
  // `adb` runs and is waited for on `blocking`, never on a network thread.
  AdbBridge(std::string serial, boost::asio::thread_pool& blocking) : serial_(std::move(serial)), blocking_(blocking) {}

  // Runs `adb -s <serial> shell am start -n <app activity>`; the token is
  // not passed to the device. An error when adb cannot start or exits
  // non-zero.
  boost::asio::awaitable<Status> Send(std::string token) override;

 private:
  std::string serial_;
  boost::asio::thread_pool& blocking_;
};

// Runs `program`, looked up on PATH, with `args` (no shell involved) and
// waits for it. Its standard streams are the null device.
Status RunProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace kestrune::wakegate
