#include "cmd/node/admin_deps.h"
#include "cmd/node/node_metrics.h"

#include <set>

#include "internal/adminapi/stats.h"
#include "internal/banlist/store.h"
#include "internal/channels/store.h"
#include "internal/channelsubs/store.h"
#include "internal/comments/store.h"
#include "internal/dht/node.h"
#include "internal/federation/metrics.h"
#include "internal/fedpeers/manager.h"
#include "internal/homenode/store.h"
#include "internal/identity/store.h"
#include "internal/logbuf/ring.h"
#include "internal/media/store.h"
#include "internal/posts/store.h"
#include "internal/router/router.h"

namespace kestrune::node {

using namespace adminapi;

AdminDeps::AdminDeps(AdminSources s) : s_(std::move(s)) {
  metrics_.Add([this](metrics::Exposition& out) { AppendNodeMetrics(out, s_); });
  metrics_.Add(metrics::AppendProcessMetrics);
}

std::map<std::string, std::string> AdminDeps::Usernames() {
  std::map<std::string, std::string> out;
  if (s_.users == nullptr) return out;
  auto records = s_.users->List();
  if (!records) return out;
  for (const auto& r : *records) out[r.pubkey] = r.username;
  return out;
}

namespace {

std::string NameOf(const std::map<std::string, std::string>& names, const std::string& key) {
  auto it = names.find(key);
  return it == names.end() ? "" : it->second;
}

}  // namespace

Status AdminDeps::AddNeighbor(const std::string& multiaddr, const std::string& label) {
  return s_.neighbors->Add(multiaddr, label);
}

Status AdminDeps::Ban(const std::string& pubkey, const std::string& reason) { return s_.bans->Ban(pubkey, reason); }

Result<std::vector<BanView>> AdminDeps::Bans() {
  auto records = s_.bans->List();
  if (!records) return records.error();
  const auto names = Usernames();
  std::vector<BanView> out;
  out.reserve(records->size());
  for (auto& r : *records) {
    std::string name = NameOf(names, r.pubkey);
    out.push_back({std::move(r.pubkey), std::move(name), std::move(r.reason), r.banned_at});
  }
  return out;
}

std::vector<ClientView> AdminDeps::Clients() {
  const auto names = Usernames();
  std::vector<ClientView> out;
  for (auto& c : s_.router->OnlineClients()) {
    std::string name = NameOf(names, c.pubkey);
    out.push_back({std::move(c.pubkey), std::move(name), std::move(c.ip), c.connected_at_ms});
  }
  return out;
}

Status AdminDeps::DeleteChannel(const std::string& channel_id) {
  if (Status st = s_.channels->Delete(channel_id); !st) return st;
  (void)s_.posts->DeleteChannel(channel_id);
  (void)s_.comments->DeleteChannel(channel_id);
  (void)s_.subs->DeleteChannel(channel_id);
  return Ok();
}

Status AdminDeps::DeleteHandle(const std::string& username) { return s_.users->Delete(username); }

bool AdminDeps::Kick(const std::string& pubkey) { return s_.router->Kick(pubkey); }

std::vector<std::string> AdminDeps::Logs() { return s_.ring->Lines(); }

std::vector<std::string> AdminDeps::NeighborSuggestions() { return s_.neighbors->Suggestions(); }

NeighborsResponse AdminDeps::Neighbors() {
  NeighborsResponse out;
  auto [id, addrs] = s_.neighbors->Self();
  out.self = {std::move(id), std::move(addrs)};
  const auto forwards = federation::ForwardStats();
  std::vector<std::string> keep;
  for (auto& v : s_.neighbors->List()) {
    fedpeers::Neighbor& n = v.neighbor;
    auto f = forwards.find(n.peer_id);
    keep.push_back(n.peer_id);
    out.neighbors.push_back({std::move(n.peer_id), std::move(n.addrs), std::move(n.label), std::move(n.direction),
                             std::move(n.state), v.connected, n.last_seen, std::move(n.last_error),
                             f == forwards.end() ? 0 : f->second.sent});
  }
  federation::PruneForwardStats(keep);
  return out;
}

Result<std::vector<QueueEntry>> AdminDeps::Queue() {
  auto counts = s_.mailbox->CountByRecipient();
  if (!counts) return counts.error();
  const auto names = Usernames();
  std::vector<QueueEntry> out;
  for (const auto& [key, n] : *counts) out.push_back({key, NameOf(names, key), static_cast<int64_t>(n)});
  return out;
}

Status AdminDeps::RemoveNeighbor(const std::string& peer_id) { return s_.neighbors->Remove(peer_id); }

Snapshot AdminDeps::Stats() { return CollectStats(*this); }

Status AdminDeps::Unban(const std::string& pubkey) { return s_.bans->Unban(pubkey); }

Result<std::vector<UserEntry>> AdminDeps::Users() {
  auto records = s_.users->List();
  if (!records) return records.error();
  std::set<std::string> online;
  for (const auto& c : s_.router->OnlineClients()) online.insert(c.pubkey);
  std::vector<UserEntry> out;
  out.reserve(records->size());
  for (auto& r : *records) {
    const bool on = online.contains(r.pubkey);
    out.push_back({std::move(r.username), std::move(r.pubkey), on});
  }
  return out;
}

std::string AdminDeps::DhtId() { return s_.dht->ID(); }

int64_t AdminDeps::MediaUsed() { return static_cast<int64_t>(s_.media->TotalUsed()); }

MsgCounts AdminDeps::Messages() {
  const router::MsgMetrics m = s_.router->Metrics();
  auto waiting = s_.mailbox->Count();
  return {m.delivered_live, m.queued_offline, waiting ? static_cast<int64_t>(*waiting) : 0};
}

int64_t AdminDeps::OnlineCount() { return static_cast<int64_t>(s_.router->OnlineClients().size()); }

int64_t AdminDeps::PeerCount() { return static_cast<int64_t>(s_.dht->PeerCount()); }

std::vector<StorageStat> AdminDeps::StorageStats() {
  std::vector<StorageStat> out;
  for (const auto& [name, path] : s_.db_paths) {
    int64_t records = 0;
    if (auto it = s_.counters.find(name); it != s_.counters.end()) {
      auto n = it->second();
      if (n) records = static_cast<int64_t>(*n);
    }
    out.push_back({name, FileBytes(path), records});
  }
  return out;
}

}  // namespace kestrune::node
