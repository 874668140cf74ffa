#include "lib/sdnotify/watchdog.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kestrune::sdnotify {

struct Watchdog::Impl {
  Impl(boost::asio::io_context& io, const Notifier& n, std::chrono::microseconds every)
      : notifier(n), interval(every), timer(io) {}

  // One wait at a time, each armed by the last: no two handlers touch the
  // timer at once, whichever network thread runs them.
  void Arm() {
    timer.expires_after(interval);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      (void)notifier.Send("WATCHDOG=1");
      Arm();
    });
  }

  const Notifier& notifier;
  std::chrono::microseconds interval;
  boost::asio::steady_timer timer;
};

Watchdog::Watchdog(boost::asio::io_context& io, const Notifier& notifier) {
  const auto every = notifier.Watchdog();
  if (!every) return;
  impl_ = std::make_unique<Impl>(io, notifier, *every);
  // The first ping at once: the manager counts from when the service started.
  (void)notifier.Send("WATCHDOG=1");
  impl_->Arm();
}

Watchdog::~Watchdog() {
  if (impl_) impl_->timer.cancel();
}

}  // namespace kestrune::sdnotify
