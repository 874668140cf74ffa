#pragma once

#include <memory>

#include "lib/sdnotify/notify.h"

namespace boost::asio {
class io_context;
}

namespace kestrune::sdnotify {

// Pings the service manager's watchdog from a timer on `io`: a ping goes out
// only when a thread of that io_context is free to run handlers, so a wedged
// event loop stops the pings and the manager restarts the process. Does
// nothing when the notifier has no watchdog interval. Destroy it only once
// `io` no longer runs (or never: a process may end with it running).
class Watchdog {
 public:
  Watchdog(boost::asio::io_context& io, const Notifier& notifier);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::sdnotify
