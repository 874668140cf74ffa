#include "lib/kad/stores.h"

#include <algorithm>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lib/kad/dht.h"
#include "lib/limits/refusals.h"

namespace kestrune::kad {
namespace {

std::string Rfc3339(Clock::TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:09d}Z", secs, nanos);
}

}  // namespace

std::optional<StoredValue> RecordStore::Get(const Bytes& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expiry <= clock_.Now()) return std::nullopt;
  return it->second.v;
}

void RecordStore::ChargeLocked(const p2p::PeerId& owner, size_t bytes) {
  bytes_ += bytes;
  if (owner == self_) return;
  Share& s = shares_[owner];
  ++s.count;
  s.bytes += bytes;
}

void RecordStore::ReleaseLocked(const p2p::PeerId& owner, size_t bytes) {
  bytes_ -= bytes;
  if (owner == self_) return;
  auto it = shares_.find(owner);
  if (it == shares_.end()) return;
  --it->second.count;
  it->second.bytes -= bytes;
  if (it->second.count == 0) shares_.erase(it);
}

void RecordStore::DropExpiredLocked() {
  const auto now = clock_.Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expiry <= now) {
      ReleaseLocked(it->second.owner, it->first.size() + it->second.v.value.size());
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

Status RecordStore::Put(const Bytes& key, Bytes value, const p2p::PeerId& from) {
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  const size_t add = key.size() + value.size();
  auto it = entries_.end();
  p2p::PeerId owner;
  size_t old = 0;
  auto look = [&] {
    it = entries_.find(key);
    old = it == entries_.end() ? 0 : key.size() + it->second.v.value.size();
    owner = it != entries_.end() && it->second.v.value == value ? it->second.owner : from;
  };
  auto fits_total = [&] {
    return (it != entries_.end() || entries_.size() < bounds_.max_count) && bytes_ - old + add <= bounds_.max_bytes;
  };
  auto fits_share = [&] {
    if (owner == self_) return true;
    Share s;
    if (auto sh = shares_.find(owner); sh != shares_.end()) s = sh->second;
    if (it != entries_.end() && it->second.owner == owner) {
      s.bytes -= old;  // its own value, replaced
    } else {
      ++s.count;
    }
    return s.count <= bounds_.max_count_per_peer && s.bytes + add <= bounds_.max_bytes_per_peer;
  };
  look();
  // Expired values go when a bound is reached, at most once a minute: a peer
  // held at a bound must not make every refusal a walk over the whole store.
  if ((!fits_share() || !fits_total()) && now >= next_sweep_) {
    DropExpiredLocked();
    next_sweep_ = now + std::chrono::minutes(1);
    look();
  }
  if (!fits_share()) {
    limits::Refused(limits::Refusal::kDhtValuesPerPeer);
    return Error(kErrStoreFull).Wrap("record store: peer");
  }
  if (!fits_total()) return Error(kErrStoreFull).Wrap("record store");
  if (it != entries_.end()) {
    ReleaseLocked(it->second.owner, old);
    it->second = Entry{{std::move(value), Rfc3339(now)}, now + ttl_, owner};
  } else {
    entries_.emplace(key, Entry{{std::move(value), Rfc3339(now)}, now + ttl_, owner});
  }
  ChargeLocked(owner, add);
  return Ok();
}

size_t RecordStore::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void ProviderStore::RemovedLocked(const p2p::PeerId& provider) {
  if (provider == self_) {
    --own_;
    return;
  }
  --total_;
  if (auto it = per_peer_.find(provider); it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

void ProviderStore::DropExpiredLocked() {
  const auto now = clock_.Now();
  for (auto k = by_key_.begin(); k != by_key_.end();) {
    for (auto p = k->second.begin(); p != k->second.end();) {
      if (p->second.expiry <= now) {
        RemovedLocked(p->first);
        p = k->second.erase(p);
      } else {
        ++p;
      }
    }
    k = k->second.empty() ? by_key_.erase(k) : std::next(k);
  }
}

Status ProviderStore::Add(const Bytes& key, const p2p::PeerId& provider) {
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  // Expired records go in a sweep at most once a minute: a peer held at a
  // bound must not make every refusal a walk over the whole store.
  if (now >= next_sweep_) {
    DropExpiredLocked();
    next_sweep_ = now + std::chrono::minutes(1);
  }
  auto k = by_key_.find(key);
  if (k != by_key_.end()) {
    if (auto p = k->second.find(provider); p != k->second.end()) {
      p->second.expiry = now + ttl_;
      return Ok();
    }
  }
  if (provider == self_) {
    by_key_[key][provider] = Entry{now + ttl_};
    ++own_;
    return Ok();
  }
  const auto held = per_peer_.find(provider);
  if (held != per_peer_.end() && held->second >= bounds_.max_count_per_peer) {
    limits::Refused(limits::Refusal::kDhtProvidersPerPeer);
    return Error(kErrStoreFull).Wrap("provider store: peer");
  }
  const size_t others = k == by_key_.end() ? 0 : k->second.size() - k->second.count(self_);
  if (others >= max_per_key_) return Error(kErrStoreFull).Wrap("provider store: key");
  if (total_ >= bounds_.max_count) return Error(kErrStoreFull).Wrap("provider store");
  by_key_[key][provider] = Entry{now + ttl_};
  ++total_;
  ++per_peer_[provider];
  return Ok();
}

std::vector<p2p::PeerId> ProviderStore::Get(const Bytes& key) const {
  std::vector<std::pair<Clock::TimePoint, p2p::PeerId>> live;
  {
    std::lock_guard lock(mu_);
    auto k = by_key_.find(key);
    if (k == by_key_.end()) return {};
    const auto now = clock_.Now();
    for (const auto& [id, e] : k->second)
      if (e.expiry > now) live.emplace_back(e.expiry, id);
  }
  std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<p2p::PeerId> out;
  out.reserve(live.size());
  for (auto& [t, id] : live) out.push_back(std::move(id));
  return out;
}

size_t ProviderStore::Size() const {
  std::lock_guard lock(mu_);
  return total_ + own_;
}

}  // namespace kestrune::kad
