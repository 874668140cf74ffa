#include "lib/p2p/peerstore.h"

#include <algorithm>
#include <tuple>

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
    auto [it, inserted] = e.addrs.try_emplace(KeyOf(m), Addr{m, expiry, 0});
    if (!inserted) it->second.expiry = std::max(it->second.expiry, expiry);
    it->second.seq = ++seq_;
  }
  Trim(e);
}

void PeerStore::SetAddrs(const PeerId& id, const std::vector<Multiaddr>& addrs, std::chrono::seconds ttl) {
  const auto expiry = clock_.Now() + ttl;
  std::lock_guard lock(mu_);
  auto& e = peers_[id];
  for (const auto& a : addrs) {
    Multiaddr m = Strip(a);
    if (m.Empty()) continue;
    if (ttl.count() <= 0) e.addrs.erase(KeyOf(m));
    else e.addrs.insert_or_assign(KeyOf(m), Addr{m, expiry, ++seq_});
  }
  Trim(e);
}

void PeerStore::Trim(Entry& e) {
  while (e.addrs.size() > kMaxAddrsPerPeer) {
    auto victim = std::min_element(e.addrs.begin(), e.addrs.end(), [](const auto& x, const auto& y) {
      return std::tie(x.second.expiry, x.second.seq) < std::tie(y.second.expiry, y.second.seq);
    });
    e.addrs.erase(victim);
  }
}

void PeerStore::UpdateAllAddrs(const PeerId& id, std::chrono::seconds ttl) {
  const auto expiry = clock_.Now() + ttl;
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  for (auto& [k, v] : it->second.addrs) v.expiry = std::min(v.expiry, expiry);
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
      if (v.expiry > now) live.emplace_back(v.expiry, v.addr);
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
    for (const auto& [k, v] : e.addrs) live = live || v.expiry > now;
    if (live) out.push_back(id);
  }
  return out;
}

void PeerStore::GarbageCollect(const std::function<bool(const PeerId&)>& connected) {
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  for (auto it = peers_.begin(); it != peers_.end();) {
    std::erase_if(it->second.addrs, [&](const auto& kv) { return kv.second.expiry <= now; });
    if (it->second.addrs.empty() && !(connected && connected(it->first))) it = peers_.erase(it);
    else ++it;
  }
}

}  // namespace kestrune::p2p
