#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/turnserver/peer_policy.h"

namespace boost::asio {
class io_context;
}

// A TURN server over UDP (RFC 8656, formerly RFC 5766): allocations with
// the long-term credential mechanism, permissions, Send/Data indications,
// channels and ChannelData; plain STUN Binding requests too.
namespace kestrune::turnserver {

inline constexpr ErrorId kErrConfig{"turn: invalid configuration"};

// The password of `username` in `realm`; nullopt refuses the user (401).
// Called on the server's strand for every authenticated request, except
// those that an allocation answers with the key it already holds (below).
using PasswordFn = std::function<std::optional<std::string>(std::string_view username, std::string_view realm)>;
// The party a username speaks for (time-limited usernames carry an expiry
// beside it).
using OwnerFn = std::function<std::string(std::string_view username)>;

struct Config {
  std::string listen_host = "0.0.0.0";
  uint16_t listen_port = 3478;  // 0: a free port (tests)
  // Relay sockets are bound on relay_host at a port of min_port..max_port
  // (inclusive) and announced to clients with public_host. Both hosts must
  // be IPv4 address literals.
  std::string relay_host = "0.0.0.0";
  std::string public_host;
  uint16_t min_port = 49160;
  uint16_t max_port = 49200;
  std::string realm = "kestrune";
  PasswordFn password;
  // Allocations are counted per owner, and a request on an allocation is
  // accepted with the credential that made it (even once the password
  // callback no longer accepts it: the allocation's own lifetime governs)
  // or with any credential the callback accepts for the same owner. The
  // whole username when unset.
  OwnerFn owner;
  // The peers clients may relay to.
  PeerPolicyOptions peers;

  size_t max_allocations_per_owner = 10;  // beyond: 486 Allocation Quota Reached
  // Relay sockets in total, each one descriptor: allocations and the ports
  // EVEN-PORT keeps reserved. Beyond: 508 Insufficient Capacity.
  size_t max_allocations = 1000;
  size_t max_permissions_per_allocation = 64;
  size_t max_channels_per_allocation = 64;
  std::chrono::seconds default_lifetime{600};
  std::chrono::seconds max_lifetime{3600};
  std::chrono::seconds nonce_lifetime{600};
  // How often expired allocations, permissions and channels are swept.
  std::chrono::milliseconds sweep_interval{1000};
  std::string software;          // SOFTWARE in every response when not empty
  const Clock* clock = nullptr;  // the system clock when null
};

class Server {
 public:
  // Validates `config`, binds the listening socket and starts serving on
  // `io` (whose threads run it; every handler runs on one strand). Errors:
  // kErrConfig for a bad configuration, "listen UDP: <cause>" when the
  // socket cannot be bound.
  static Result<std::unique_ptr<Server>> Create(boost::asio::io_context& io, Config config);
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound listening port.
  uint16_t Port() const;
  // Current allocations (any thread).
  size_t Allocations() const;
  // Application data relayed so far, client to peer and peer to client.
  uint64_t RelayedBytes() const;
  // Closes the listening socket and every relay socket; idempotent. Call
  // it from any thread while the io_context runs (it waits for the close to
  // run on the server's strand) or after the io_context has stopped (it
  // closes directly). A io_context that was never run must be stopped
  // first.
  void Close();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune::turnserver
