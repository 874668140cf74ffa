#include "internal/federation/deliver_limits.h"

#include <algorithm>

namespace kestrune::federation {

InflightBudget::InflightBudget(size_t total, size_t per_peer) : total_(total), per_peer_(std::min(per_peer, total)) {}

InflightBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      peer_(std::move(other.peer_)),
      held_(std::exchange(other.held_, 0)) {}

bool InflightBudget::Hold::Grow(size_t n) {
  if (budget_ == nullptr) return false;
  InflightBudget& b = *budget_;
  std::lock_guard lock(b.mu_);
  if (n > b.total_ - b.used_) return false;
  // The share is the peer's, across all its streams.
  size_t& peer_used = b.by_peer_[peer_];
  if (n > b.per_peer_ - peer_used) {
    if (peer_used == 0) b.by_peer_.erase(peer_);
    return false;
  }
  peer_used += n;
  b.used_ += n;
  held_ += n;
  return true;
}

void InflightBudget::Hold::Release() {
  if (budget_ == nullptr || held_ == 0) return;
  InflightBudget& b = *budget_;
  std::lock_guard lock(b.mu_);
  b.used_ -= held_;
  auto it = b.by_peer_.find(peer_);
  if (it != b.by_peer_.end() && (it->second -= held_) == 0) b.by_peer_.erase(it);
  held_ = 0;
}

size_t InflightBudget::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

size_t InflightBudget::InUse(const p2p::PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = by_peer_.find(peer);
  return it == by_peer_.end() ? 0 : it->second;
}

void ContactRate::SweepLocked(Clock::TimePoint now) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (it->second.end > now) {
      ++it;
      continue;
    }
    auto p = pairs_by_peer_.find(it->first.first);
    if (p != pairs_by_peer_.end() && --p->second == 0) pairs_by_peer_.erase(p);
    it = windows_.erase(it);
  }
}

ContactRate::Verdict ContactRate::Take(const p2p::PeerId& peer, const std::string& recipient, bool is_request) {
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  // Ended windows go in a sweep at most once a minute: a peer held at a
  // bound must not make every refusal a walk over every pair.
  if (now >= next_sweep_) {
    SweepLocked(now);
    next_sweep_ = now + std::chrono::minutes(1);
  }
  Pair key(peer, recipient);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    auto p = pairs_by_peer_.find(peer);
    const bool peer_full = p != pairs_by_peer_.end() && p->second >= limits_.max_pairs_per_peer;
    if (peer_full || windows_.size() >= limits_.max_pairs) return Verdict::kNoRoom;
    it = windows_.emplace(std::move(key), Window{now + std::chrono::hours(1)}).first;
    ++pairs_by_peer_[peer];
  } else if (it->second.end <= now) {
    it->second = Window{now + std::chrono::hours(1)};
  }
  uint32_t& count = is_request ? it->second.requests : it->second.contacts;
  if (count >= (is_request ? limits_.requests_per_hour : limits_.contacts_per_hour)) return Verdict::kOverRate;
  ++count;
  return Verdict::kTaken;
}

void ContactRate::GiveBack(const p2p::PeerId& peer, const std::string& recipient, bool is_request) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(Pair(peer, recipient));
  if (it == windows_.end()) return;
  uint32_t& count = is_request ? it->second.requests : it->second.contacts;
  if (count > 0) --count;
}

size_t ContactRate::Pairs() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

}  // namespace kestrune::federation
