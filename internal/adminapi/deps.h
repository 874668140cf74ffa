#pragma once

// What the admin API needs from the node. The node implements both
// interfaces over its router, stores, DHT and neighbour manager; tests use
// fakes. Every operation may be called from several threads at once and may
// wait for the disk.

#include <string>
#include <vector>

#include "internal/adminapi/records.h"
#include "lib/base/error.h"

namespace kestrune::adminapi {

// The figures of the statistics snapshot.
class StatsDeps {
 public:
  virtual ~StatsDeps() = default;
  virtual std::string DhtId() = 0;
  virtual int64_t MediaLimit() = 0;
  virtual int64_t MediaUsed() = 0;
  virtual MsgCounts Messages() = 0;
  virtual int64_t OnlineCount() = 0;
  virtual int64_t PeerCount() = 0;
  // One entry per database, in no particular order.
  virtual std::vector<StorageStat> StorageStats() = 0;
  virtual std::string Version() = 0;
  // Unix seconds when the node started; 0 when unknown.
  virtual int64_t StartUnix() = 0;
};

class Deps {
 public:
  virtual ~Deps() = default;
  virtual Status AddNeighbor(const std::string& multiaddr, const std::string& label) = 0;
  virtual Status Ban(const std::string& pubkey, const std::string& reason) = 0;
  virtual Result<std::vector<BanView>> Bans() = 0;
  virtual std::vector<ClientView> Clients() = 0;
  virtual Status DeleteChannel(const std::string& channel_id) = 0;
  virtual Status DeleteHandle(const std::string& username) = 0;
  // True when the key was connected.
  virtual bool Kick(const std::string& pubkey) = 0;
  virtual std::vector<std::string> Logs() = 0;
  virtual std::vector<std::string> NeighborSuggestions() = 0;
  virtual NeighborsResponse Neighbors() = 0;
  virtual Result<std::vector<QueueEntry>> Queue() = 0;
  virtual Status RemoveNeighbor(const std::string& peer_id) = 0;
  virtual Snapshot Stats() = 0;
  virtual Status Unban(const std::string& pubkey) = 0;
  virtual Result<std::vector<UserEntry>> Users() = 0;
  // What /healthz reports: the parts of the node that are not working
  // ("mailbox store closed"), empty when every part is. Cheap: it never
  // waits for the disk.
  virtual std::vector<std::string> HealthProblems() = 0;
  // What /metrics serves: every metric, in the Prometheus text format.
  virtual std::string MetricsText() = 0;
};

}  // namespace kestrune::adminapi
