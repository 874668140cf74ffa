#pragma once

// The handle operations' view of the DHT node: this node's peer addresses
// and the DHT's put and get.

#include "internal/dht/node.h"
#include "internal/wsapi/handle_directory.h"

namespace kestrune::node {

class DhtHandleDirectory final : public wsapi::HandleDirectory {
 public:
  explicit DhtHandleDirectory(dht::Node& node) : node_(node) {}

  // Every listen address of the host with "/p2p/<peer id>", in the host's
  // order.
  std::vector<std::string> PeerAddrs() const override;
  p2p::Task<Status> Put(std::string key, Bytes value, Deadline deadline) override;
  p2p::Task<Result<Bytes>> Get(std::string key, Deadline deadline) override;

 private:
  dht::Node& node_;
};

}  // namespace kestrune::node
