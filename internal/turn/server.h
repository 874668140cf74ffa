#pragma once

// The node's TURN relay: the TURN engine on UDP, authenticating with the
// time-limited credentials of credentials.h under the node's TURN secret.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/turnserver/peer_policy.h"

namespace boost::asio {
class io_context;
}
namespace kestrune::turnserver {
class Server;
}

namespace kestrune::turn {

struct ServerOptions {
  std::string public_host;  // an IPv4 literal: the relay address clients are told
  uint16_t port = 0;        // UDP, on every IPv4 interface
  Bytes secret;
  uint16_t min_port = 49160;  // relay ports, inclusive
  uint16_t max_port = 49200;
  // Peers on loopback (tests on one machine), except at the node's own
  // ports: `port`, the relay range and `own_ports`.
  bool allow_loopback_peers = false;
  // Special-purpose ranges (private, link-local, …) opened to clients.
  std::vector<turnserver::PeerRange> allow_peers;
  // The node's other listeners (WebSocket, libp2p, admin).
  std::vector<uint16_t> own_ports;
  // Ports on the node's own addresses clients may still relay to (the
  // SFU's participant sockets); none when unset.
  std::function<bool(uint16_t port)> open_own_port;
  // Relay sockets at most (allocations and reserved ports): the node's TURN
  // descriptor budget less the listener.
  size_t max_allocations = 1000;
  const Clock* clock = nullptr;  // the system clock when null
};

class Server {
 public:
  // Peers are refused at the node's own addresses (the public host and
  // every interface address, on any port) and in the special-purpose
  // ranges `allow_peers` does not open. Errors: "listen UDP: <cause>", or
  // the engine's configuration error (a public host that is not an IP
  // literal, a zero or inverted port range, no room for an allocation).
  static Result<std::unique_ptr<Server>> New(boost::asio::io_context& io, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  size_t Allocations() const;
  uint64_t RelayedBytes() const;
  // Stops the relay; idempotent.
  Status Close();

 private:
  explicit Server(std::unique_ptr<turnserver::Server> engine);
  std::unique_ptr<turnserver::Server> engine_;
};

}  // namespace kestrune::turn
