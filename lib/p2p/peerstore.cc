#include "lib/p2p/peerstore.h"

#include <algorithm>

namespace kestrune::p2p {
namespace {

std::string KeyOf(const Multiaddr& a) {
  Bytes b = a.ToBytes();
  return std::string(AsText(b));
}

Multiaddr Strip(const Multiaddr& a) { return a.SplitP2p().first; }

}  // namespace

void PeerStore::AddAddrs(const PeerId& id, const std::vector<Multiaddr>& addrs, std::chrono::seconds ttl) {
  const auto expiry = clock_.Now() + ttl;
  std::lock_guard lock(mu_);
  auto& e = peers_[id];
  for (const auto& a : addrs) {
    Multiaddr m = Strip(a);
    if (m.Empty()) continue;
    auto [it, inserted] = e.addrs.try_emplace(KeyOf(m), m, expiry);
    if (!inserted) it->second.second = std::max(it->second.second, expiry);
  }
}

void PeerStore::SetAddrs(const PeerId& id, const std::vector<Multiaddr>& addrs, std::chrono::seconds ttl) {
  const auto expiry = clock_.Now() + ttl;
  std::lock_guard lock(mu_);
  auto& e = peers_[id];
  for (const auto& a : addrs) {
    Multiaddr m = Strip(a);
    if (m.Empty()) continue;
    if (ttl.count() <= 0) e.addrs.erase(KeyOf(m));
    else e.addrs.insert_or_assign(KeyOf(m), std::make_pair(m, expiry));
  }
}

void PeerStore::UpdateAllAddrs(const PeerId& id, std::chrono::seconds ttl) {
  const auto expiry = clock_.Now() + ttl;
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  for (auto& [k, v] : it->second.addrs) v.second = std::min(v.second, expiry);
}

void PeerStore::ClearAddrs(const PeerId& id) {
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(id); it != peers_.end()) it->second.addrs.clear();
}

std::vector<Multiaddr> PeerStore::Addrs(const PeerId& id) const {
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  std::vector<std::pair<Clock::TimePoint, Multiaddr>> live;
  if (auto it = peers_.find(id); it != peers_.end()) {
    for (const auto& [k, v] : it->second.addrs)
      if (v.second > now) live.emplace_back(v.second, v.first);
  }
  std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Multiaddr> out;
  out.reserve(live.size());
  for (auto& [t, a] : live) out.push_back(std::move(a));
  return out;
}

void PeerStore::SetPublicKey(const PeerId& id, const PublicKey& key) {
  std::lock_guard lock(mu_);
  peers_[id].key = key;
}

std::optional<PublicKey> PeerStore::GetPublicKey(const PeerId& id) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = peers_.find(id); it != peers_.end() && it->second.key) return it->second.key;
  }
  if (auto k = id.ExtractPublicKey()) return *k;
  return std::nullopt;
}

void PeerStore::SetProtocols(const PeerId& id, std::vector<std::string> protocols) {
  std::lock_guard lock(mu_);
  peers_[id].protocols = std::move(protocols);
}

std::vector<std::string> PeerStore::Protocols(const PeerId& id) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  return it == peers_.end() ? std::vector<std::string>{} : it->second.protocols;
}

void PeerStore::SetAgentVersion(const PeerId& id, std::string agent) {
  std::lock_guard lock(mu_);
  peers_[id].agent = std::move(agent);
}

std::string PeerStore::AgentVersion(const PeerId& id) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  return it == peers_.end() ? std::string() : it->second.agent;
}

std::vector<PeerId> PeerStore::Peers() const {
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& [id, e] : peers_) {
    bool live = e.key.has_value();
    for (const auto& [k, v] : e.addrs) live = live || v.second > now;
    if (live) out.push_back(id);
  }
  return out;
}

void PeerStore::GarbageCollect() {
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  for (auto it = peers_.begin(); it != peers_.end();) {
    std::erase_if(it->second.addrs, [&](const auto& kv) { return kv.second.second <= now; });
    if (it->second.addrs.empty() && !it->second.key && it->second.protocols.empty()) it = peers_.erase(it);
    else ++it;
  }
}

}  // namespace kestrune::p2p
