#pragma once

// The node's TURN relay: the TURN engine on UDP, authenticating with the
// time-limited credentials of credentials.h under the node's TURN secret.

#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/encoding.h"
#include "lib/base/error.h"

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
  bool allow_loopback_peers = false;
  const Clock* clock = nullptr;  // the system clock when null
};

class Server {
 public:
  // Errors: "listen UDP: <cause>", or the engine's configuration error (a
  // public host that is not an IP literal, a zero or inverted port range).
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
