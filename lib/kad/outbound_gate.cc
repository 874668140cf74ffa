#include "lib/kad/outbound_gate.h"

#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace kestrune::kad {

namespace asio = boost::asio;

namespace {

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;  // touched only on its executor
  bool granted = false;      // under State::mu
};

struct PeerSlots {
  size_t busy = 0;
  std::deque<std::shared_ptr<Waiter>> waiting;
};

}  // namespace

struct OutboundGate::State {
  explicit State(size_t n) : per_peer(n) {}
  const size_t per_peer;
  mutable std::mutex mu;
  std::map<p2p::PeerId, PeerSlots> peers;

  // Hands the slot to the longest waiter, or frees it.
  void Release(const p2p::PeerId& peer) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu);
      auto it = peers.find(peer);
      if (it == peers.end()) return;
      PeerSlots& slots = it->second;
      if (!slots.waiting.empty()) {
        next = std::move(slots.waiting.front());
        slots.waiting.pop_front();
        next->granted = true;
      } else if (--slots.busy == 0) {
        peers.erase(it);
      }
    }
    // The waiter may not have started waiting yet; on its own executor the
    // cancel runs only once it has.
    if (next) asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
  }
};

OutboundGate::OutboundGate(size_t per_peer) : state_(std::make_shared<State>(per_peer == 0 ? 1 : per_peer)) {}
OutboundGate::~OutboundGate() = default;

OutboundGate::Permit::Permit(std::shared_ptr<State> state, p2p::PeerId peer)
    : state_(std::move(state)), peer_(std::move(peer)) {}

OutboundGate::Permit& OutboundGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

OutboundGate::Permit::~Permit() { Release(); }

void OutboundGate::Permit::Release() {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  state_ = nullptr;
  state->Release(peer_);
}

p2p::Task<OutboundGate::Permit> OutboundGate::Acquire(p2p::PeerId peer, p2p::TimePoint deadline) {
  std::shared_ptr<State> state = state_;
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> me;
  {
    std::lock_guard lock(state->mu);
    PeerSlots& slots = state->peers[peer];
    if (slots.busy < state->per_peer) {
      ++slots.busy;
      co_return Permit(std::move(state), std::move(peer));
    }
    me = std::make_shared<Waiter>(ex);
    slots.waiting.push_back(me);
  }
  me->timer.expires_at(deadline);
  auto [ec] = co_await me->timer.async_wait(p2p::kUse);
  (void)ec;  // woken by the grant or the deadline: `granted` says which
  std::lock_guard lock(state->mu);
  if (me->granted) co_return Permit(std::move(state), std::move(peer));
  auto it = state->peers.find(peer);
  if (it != state->peers.end()) {
    auto& waiting = it->second.waiting;
    std::erase(waiting, me);
  }
  co_return Permit();
}

size_t OutboundGate::Busy(const p2p::PeerId& peer) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->peers.find(peer);
  return it == state_->peers.end() ? 0 : it->second.busy + it->second.waiting.size();
}

}  // namespace kestrune::kad
