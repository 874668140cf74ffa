#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/p2p/host.h"
#include "lib/p2p/keys.h"

// The node's peer-to-peer presence: one libp2p host listening on
// "/ip4/0.0.0.0/tcp/<port>" with the node's Ed25519 identity. The Kademlia
// DHT (server mode, prefix "/kestrune", the record validator and the local
// value cache) attaches to this host; see the seam marked below.
namespace kestrune::dht {

struct NodeConfig {
  std::optional<p2p::PrivateKey> identity;
  int threads = 2;
};
using Option = std::function<void(NodeConfig&)>;

// Uses `key` as the host identity instead of a fresh Ed25519 key.
Option WithIdentity(p2p::PrivateKey key);

class Node {
 public:
  // Starts the host on TCP `port` of all IPv4 interfaces (0: any free port).
  // Errors read "create host: <cause>".
  static Result<std::unique_ptr<Node>> New(int port, const std::vector<Option>& options = {});
  ~Node();

  // The peer ID in its base58btc text form ("12D3KooW…").
  std::string ID() const;
  // Listen addresses as multiaddr texts, with the bound port.
  std::vector<std::string> Addrs() const;
  // Peers with at least one open connection.
  size_t PeerCount() const;
  p2p::Host& Host() { return *host_; }
  // Closes the DHT (once it exists), then the host; returns the host's error.
  Status Close();

 private:
  explicit Node(std::unique_ptr<p2p::Host> host) : host_(std::move(host)) {}
  std::unique_ptr<p2p::Host> host_;
  // Seam for the next step: the Kademlia DHT over host_ (protocol
  // "/kestrune/kad/1.0.0", server mode, namespaced validator "kestrune")
  // and the local value cache guarded by its own lock.
};

}  // namespace kestrune::dht
