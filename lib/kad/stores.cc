#include "lib/kad/stores.h"

#include <algorithm>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lib/kad/dht.h"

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

void RecordStore::DropExpiredLocked() {
  const auto now = clock_.Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expiry <= now) {
      bytes_ -= it->first.size() + it->second.v.value.size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

Status RecordStore::Put(const Bytes& key, Bytes value) {
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  auto it = entries_.find(key);
  const size_t old = it == entries_.end() ? 0 : key.size() + it->second.v.value.size();
  const size_t add = key.size() + value.size();
  auto fits = [&] {
    return (it != entries_.end() || entries_.size() < max_count_) && bytes_ - old + add <= max_bytes_;
  };
  if (!fits()) {
    DropExpiredLocked();
    it = entries_.find(key);
    if (!fits()) return Error(kErrStoreFull).Wrap("record store");
  }
  bytes_ = bytes_ - old + add;
  Entry e{{std::move(value), Rfc3339(now)}, now + ttl_};
  if (it == entries_.end()) entries_.emplace(key, std::move(e));
  else it->second = std::move(e);
  return Ok();
}

size_t RecordStore::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void ProviderStore::DropExpiredLocked() {
  const auto now = clock_.Now();
  for (auto k = by_key_.begin(); k != by_key_.end();) {
    for (auto p = k->second.begin(); p != k->second.end();) {
      if (p->second.expiry <= now) {
        p = k->second.erase(p);
        --total_;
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
  // Expired records go in a sweep at most once a minute, and whenever a
  // bound is reached.
  if (now >= next_sweep_) {
    DropExpiredLocked();
    next_sweep_ = now + std::chrono::minutes(1);
  }
  auto find = [&]() -> std::map<p2p::PeerId, Entry>* {
    auto k = by_key_.find(key);
    return k == by_key_.end() ? nullptr : &k->second;
  };
  auto* peers = find();
  if (peers != nullptr) {
    if (auto p = peers->find(provider); p != peers->end()) {
      p->second.expiry = now + ttl_;
      return Ok();
    }
  }
  if (total_ >= max_total_ || (peers != nullptr && peers->size() >= max_per_key_)) {
    DropExpiredLocked();
    peers = find();
    if (total_ >= max_total_) return Error(kErrStoreFull).Wrap("provider store");
    if (peers != nullptr && peers->size() >= max_per_key_) return Error(kErrStoreFull).Wrap("provider store: key");
  }
  by_key_[key][provider] = Entry{now + ttl_};
  ++total_;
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
  return total_;
}

}  // namespace kestrune::kad
