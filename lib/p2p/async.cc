#include "lib/p2p/async.h"

#include "lib/log/log.h"

namespace kestrune::p2p {

std::string DescribeException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "exception of unknown type";
  }
}

void LogFailure::operator()(std::exception_ptr e) const {
  if (!e) return;
  log::Printf("p2p: {} failed: {}", what, DescribeException(e));
  if (on_error) on_error();
}

// The timer's handler outlives the Watchdog when it fires late, so the state
// it reads is shared.
struct Watchdog::State {
  asio::steady_timer timer;
  std::function<TimePoint()> deadline;
  std::function<void()> on_expiry;
  bool disarmed = false;
};

Watchdog::Watchdog(asio::any_io_executor ex, std::function<TimePoint()> deadline, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(State{asio::steady_timer(ex), std::move(deadline), std::move(on_expiry)})) {
  Arm(state_);
}

void Watchdog::Arm(const std::shared_ptr<State>& st) {
  st->timer.expires_at(st->deadline());
  st->timer.async_wait([st](boost::system::error_code) {
    if (st->disarmed) return;
    if (SteadyClock::now() < st->deadline()) {
      Arm(st);  // the deadline moved
      return;
    }
    st->disarmed = true;
    auto fire = std::move(st->on_expiry);
    fire();
  });
}

void Watchdog::Disarm() {
  if (!state_ || state_->disarmed) return;
  state_->disarmed = true;
  state_->on_expiry = nullptr;
  state_->timer.cancel();
}

}  // namespace kestrune::p2p
