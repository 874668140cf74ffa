#pragma once

// The node's side of the admin API: its figures and operations over the
// router, the stores, the DHT and the neighbour manager.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/adminapi/deps.h"
#include "internal/adminapi/health.h"
#include "lib/metrics/exposition.h"

namespace kestrune::router {
class Router;
}
namespace kestrune::dht {
class Node;
}
namespace kestrune::media {
class Store;
}
namespace kestrune::banlist {
class Store;
}
namespace kestrune::fedpeers {
class Manager;
}
namespace kestrune::identity {
class Store;
}
namespace kestrune::channels {
class Store;
}
namespace kestrune::posts {
class Store;
}
namespace kestrune::comments {
class Store;
}
namespace kestrune::channelsubs {
class Store;
}
namespace kestrune::homenode {
class Store;
}
namespace kestrune::logbuf {
class Ring;
}
namespace kestrune::gossip {
class Host;
}
namespace kestrune::turn {
class Server;
}
namespace kestrune::wsapi {
class Server;
}

namespace kestrune::node {

struct AdminSources {
  router::Router* router = nullptr;
  dht::Node* dht = nullptr;
  media::Store* media = nullptr;
  banlist::Store* bans = nullptr;
  fedpeers::Manager* neighbors = nullptr;
  identity::Store* users = nullptr;
  channels::Store* channels = nullptr;
  posts::Store* posts = nullptr;
  comments::Store* comments = nullptr;
  channelsubs::Store* subs = nullptr;
  homenode::Store* mailbox = nullptr;
  logbuf::Ring* ring = nullptr;
  // For /metrics; any may be null (TURN that did not start).
  gossip::Host* gossip = nullptr;
  turn::Server* turn = nullptr;
  wsapi::Server* gateway = nullptr;
  // The parts /healthz checks.
  adminapi::HealthCheck health;
  int64_t media_limit = 0;
  int64_t start_unix = 0;
  std::string version;
  // Database name → file path, and name → record count.
  std::map<std::string, std::string> db_paths;
  std::map<std::string, std::function<Result<uint64_t>()>> counters;
};

class AdminDeps final : public adminapi::Deps, public adminapi::StatsDeps {
 public:
  explicit AdminDeps(AdminSources s);
  AdminDeps(const AdminDeps&) = delete;  // its collectors refer to it
  AdminDeps& operator=(const AdminDeps&) = delete;

  // adminapi::Deps
  Status AddNeighbor(const std::string& multiaddr, const std::string& label) override;
  Status Ban(const std::string& pubkey, const std::string& reason) override;
  Result<std::vector<adminapi::BanView>> Bans() override;
  std::vector<adminapi::ClientView> Clients() override;
  Status DeleteChannel(const std::string& channel_id) override;
  Status DeleteHandle(const std::string& username) override;
  bool Kick(const std::string& pubkey) override;
  std::vector<std::string> Logs() override;
  std::vector<std::string> NeighborSuggestions() override;
  adminapi::NeighborsResponse Neighbors() override;
  Result<std::vector<adminapi::QueueEntry>> Queue() override;
  Status RemoveNeighbor(const std::string& peer_id) override;
  adminapi::Snapshot Stats() override;
  Status Unban(const std::string& pubkey) override;
  Result<std::vector<adminapi::UserEntry>> Users() override;
  std::vector<std::string> HealthProblems() override { return s_.health.Problems(); }
  std::string MetricsText() override { return metrics_.Render(); }

  // adminapi::StatsDeps
  std::string DhtId() override;
  int64_t MediaLimit() override { return s_.media_limit; }
  int64_t MediaUsed() override;
  adminapi::MsgCounts Messages() override;
  int64_t OnlineCount() override;
  int64_t PeerCount() override;
  std::vector<adminapi::StorageStat> StorageStats() override;
  std::string Version() override { return s_.version; }
  int64_t StartUnix() override { return s_.start_unix; }

 private:
  // Public key → username over every user record; empty when the store
  // cannot be listed.
  std::map<std::string, std::string> Usernames();

  AdminSources s_;
  metrics::Registry metrics_;
};

}  // namespace kestrune::node
