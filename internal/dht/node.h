#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/handles/validator.h"
#include "lib/base/error.h"
#include "lib/kad/dht.h"
#include "lib/p2p/host.h"
#include "lib/p2p/keys.h"

// The node's peer-to-peer presence: one libp2p host listening on
// "/ip4/0.0.0.0/tcp/<port>" with the node's Ed25519 identity, the Kademlia
// DHT on it (server mode, prefix "/kestrune", the record validator of the
// "kestrune" namespace as its only validator) and the local value cache.
namespace kestrune::dht {

using p2p::Duration;
using p2p::Task;

using handles::UserRecordCheck;

struct NodeConfig {
  std::optional<p2p::PrivateKey> identity;
  int threads = 2;
  // The host's connection cap (inbound, counting upgrades, and outbound);
  // 0 keeps the host's default.
  size_t max_connections = 0;
  // Changes to the DHT's defaults (tests and benchmarks).
  std::function<void(kad::Config&)> tune_dht;
};
using Option = std::function<void(NodeConfig&)>;

// Uses `key` as the host identity instead of a fresh Ed25519 key.
Option WithIdentity(p2p::PrivateKey key);
// Caps the host's connections (the node's libp2p descriptor budget).
Option WithMaxConnections(size_t n);

class Node {
 public:
  // Starts the host on TCP `port` of all IPv4 interfaces (0: any free port)
  // and the DHT on it, and asks for a first routing-table refresh. Errors
  // read "create host: <cause>" or "create dht: <cause>".
  static Result<std::unique_ptr<Node>> New(int port, UserRecordCheck check, const std::vector<Option>& options = {});
  ~Node();

  // Keeps `value` in the local value cache, then puts it into the DHT. A
  // failed network write is logged, never returned: this always succeeds.
  Task<Status> PutValue(std::string key, Bytes value, Duration timeout = std::chrono::seconds(10));
  // The local value cache first (no network, no validation), else the DHT.
  Task<Result<Bytes>> GetValue(std::string key, Duration timeout = std::chrono::seconds(10));

  // The peer ID in its base58btc text form ("12D3KooW…").
  std::string ID() const;
  // Listen addresses as multiaddr texts, with the bound port.
  std::vector<std::string> Addrs() const;
  // Peers with at least one open connection.
  size_t PeerCount() const;
  p2p::Host& Host() { return *host_; }
  kad::Dht& DHT() { return *dht_; }
  // Closes the DHT, then the host; returns the host's error. Idempotent.
  Status Close();

 private:
  Node(std::unique_ptr<p2p::Host> host, std::unique_ptr<kad::Dht> dht);
  std::unique_ptr<p2p::Host> host_;
  std::unique_ptr<kad::Dht> dht_;
  mutable std::shared_mutex mu_;  // guards values_; never held across a network operation
  std::map<std::string, Bytes, std::less<>> values_;
};

}  // namespace kestrune::dht
