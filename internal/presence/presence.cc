#include "internal/presence/presence.h"

namespace kestrune::presence {
namespace {

p2p::Cid CidOf(std::string_view prefix, std::string_view key) {
  std::string text(prefix);
  text.append(key);
  return p2p::Cid::RawIdentity(std::string_view(text));
}

Task<void> ProvideOnce(kad::Dht* dht, p2p::Cid cid) {
  Status st = co_await dht->Provide(std::move(cid), kLimit);
  (void)st;  // announcements never report failure
}

}  // namespace

p2p::Cid PresenceCid(std::string_view key_text) { return CidOf(kPresencePrefix, key_text); }
p2p::Cid HomeCid(std::string_view key_text) { return CidOf(kHomePrefix, key_text); }

Provider::Provider(dht::Node* node, const Clock& clock) : node_(node), clock_(clock) {
  if (node_ == nullptr) return;
  link_->provider = this;
  node_->DHT().OnJoined([link = link_] {
    std::lock_guard lock(link->mu);
    if (link->provider) link->provider->AnnounceAll();
  });
}

Provider::~Provider() { Stop(); }

void Provider::Stop() {
  {
    std::lock_guard lock(link_->mu);
    link_->provider = nullptr;
  }
  if (presence_job_) presence_job_->Stop();
  if (home_job_) home_job_->Stop();
}

void Provider::AnnounceAll() {
  std::vector<p2p::Cid> cids;
  for (const auto& key : OnlineKeys()) cids.push_back(PresenceCid(key));
  if (home_lister_) {
    for (const auto& key : home_lister_()) cids.push_back(HomeCid(key));
  }
  if (cids.empty()) return;
  node_->Host().Spawn([dht = &node_->DHT(), cids = std::move(cids)]() -> Task<void> {
    for (const auto& cid : cids) co_await ProvideOnce(dht, cid);
  });
}

void Provider::Announce(p2p::Cid cid) {
  if (node_ == nullptr) return;
  kad::Dht& dht = node_->DHT();
  // With nobody to tell, the record is only kept here: no task, no hop to
  // the host's threads (a node without peers sees every connect come here).
  // Once the DHT gains a peer, AnnounceAll tells it, not half an hour later.
  if (dht.RoutingTableSize() == 0) {
    (void)dht.ProvideLocally(cid);
    return;
  }
  node_->Host().Spawn([dht = &dht, cid = std::move(cid)] { return ProvideOnce(dht, cid); });
}

void Provider::Online(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    online_.insert(key);
  }
  Announce(PresenceCid(key));
}

void Provider::Offline(const std::string& key) {
  std::lock_guard lock(mu_);
  online_.erase(key);
}

void Provider::AdvertiseHome(const std::string& key) { Announce(HomeCid(key)); }

std::vector<std::string> Provider::OnlineKeys() const {
  std::lock_guard lock(mu_);
  return {online_.begin(), online_.end()};
}

Task<std::vector<p2p::PeerId>> Provider::Find(p2p::Cid cid, bool include_self) {
  std::vector<p2p::PeerId> out;
  if (node_ == nullptr) co_return out;
  auto found = co_await node_->DHT().FindProviders(std::move(cid), kMaxResults, kLimit);
  const p2p::PeerId& self = node_->Host().ID();
  for (auto& info : found) {
    if (info.id.Empty() || (!include_self && info.id == self)) continue;
    out.push_back(std::move(info.id));
  }
  co_return out;
}

Task<std::vector<p2p::PeerId>> Provider::FindHosts(std::string key) {
  auto hosts = co_await Find(PresenceCid(key), false);
  co_return hosts;
}

Task<std::vector<p2p::PeerId>> Provider::FindHomes(std::string key) {
  auto homes = co_await Find(HomeCid(key), true);
  co_return homes;
}

bool Provider::OnlySelfKnown(const std::string& key) const {
  if (node_ == nullptr) return true;
  kad::Dht& dht = node_->DHT();
  if (dht.RoutingTableSize() != 0) return false;
  const p2p::PeerId& self = node_->Host().ID();
  for (const p2p::Cid& cid : {PresenceCid(key), HomeCid(key)}) {
    for (const auto& provider : dht.LocalProviders(cid)) {
      if (provider != self) return false;
    }
  }
  return true;
}

void Provider::Start() {
  if (node_ == nullptr) return;
  presence_job_ = std::make_unique<PeriodicJob>(clock_, kReannounceInterval, [this] {
    for (const auto& key : OnlineKeys()) {
      node_->Host().RunBlocking([dht = &node_->DHT(), cid = PresenceCid(key)] { return ProvideOnce(dht, cid); });
    }
  });
}

void Provider::StartHome(HomeLister lister) {
  if (node_ == nullptr) return;
  {
    std::lock_guard lock(link_->mu);  // a join callback may be reading it
    home_lister_ = lister;
  }
  home_job_ = std::make_unique<PeriodicJob>(clock_, kReannounceInterval, [this, lister = std::move(lister)] {
    for (const auto& key : lister()) AdvertiseHome(key);
  });
}

}  // namespace kestrune::presence
