#pragma once

// What the channel handle operations ask of the node's DHT: where this node
// can be reached, and putting and getting directory values. A node without
// a DHT has none (null in ServerConfig): registered handles then keep the
// client's addresses and stay on this node, and lookups see only them.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

namespace kestrune::wsapi {

class HandleDirectory {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~HandleDirectory() = default;

  // This node's peer addresses, each "<listen multiaddr>/p2p/<peer ID>", in
  // the host's order.
  virtual std::vector<std::string> PeerAddrs() const = 0;
  // Puts `value` under `key` (the DHT validates it).
  virtual boost::asio::awaitable<Status> Put(std::string key, Bytes value, Deadline deadline) = 0;
  // The value under `key`: this node's own copy first, else the network's
  // choice among valid values; an error when there is none.
  virtual boost::asio::awaitable<Result<Bytes>> Get(std::string key, Deadline deadline) = 0;
};

}  // namespace kestrune::wsapi
