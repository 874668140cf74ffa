#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/p2p/keys.h"
#include "lib/p2p/multiaddr.h"
#include "lib/p2p/peer_id.h"
#include "lib/p2p/peerstore.h"
#include "lib/p2p/stream.h"

namespace boost::asio {
class io_context;
}

// The libp2p host: TCP connections upgraded with multistream-select, Noise
// and yamux; streams dispatched to handlers by protocol ID; identify and ping
// built in. One io_context runs on a small thread pool; every connection has
// its own strand, and all of its streams' work runs on that strand.
// ARCHITECTURE.md describes the parts (upgrader, connection, dialer,
// identify service) and who owns what.
namespace kestrune::p2p {

struct HostConfig {
  PrivateKey identity = PrivateKey::GenerateEd25519();
  // Multiaddr texts, e.g. "/ip4/0.0.0.0/tcp/4001" (port 0: any free port).
  std::vector<std::string> listen_addrs;
  int threads = 2;
  std::string agent_version = "kestrune/0.1.0";

  // A dial gives up this long after it began, whatever its callers allow.
  Duration dial_timeout = std::chrono::seconds(15);
  // Security and muxer negotiation of an inbound connection must be done
  // within this.
  Duration upgrade_timeout = std::chrono::seconds(15);
  // An inbound stream must have chosen its protocol within this.
  Duration negotiate_timeout = std::chrono::seconds(10);
  // yamux keep-alive: a ping every interval; no answer for two intervals
  // closes the connection.
  Duration keepalive_interval = std::chrono::seconds(30);

  // Peers that are not connected and have no address left alive are
  // dropped from the peer store this often. The store's clock (expiry of
  // addresses) is `clock`, the system clock when null.
  Duration peerstore_cleanup_interval = std::chrono::minutes(10);
  const Clock* clock = nullptr;

  // Connections, counting inbound ones still in their upgrade; peers may
  // open at most three quarters of them, the rest stays for our own dials.
  size_t max_connections = 512;
  size_t max_connections_per_peer = 4;
  size_t max_streams_per_connection = 1024;
  size_t max_streams = 16384;
};

// What a dialer needs: a peer ID and where it may be found.
struct AddrInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
  // Parses "/ip4/…/tcp/…/p2p/<id>".
  static Result<AddrInfo> FromP2pAddr(const Multiaddr& addr);
};

class Host {
 public:
  // Starts the thread pool and the listeners. Fails when an address does not
  // parse, is not TCP, or cannot be bound.
  static Result<std::unique_ptr<Host>> Create(HostConfig config);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const PeerId& ID() const;
  const PrivateKey& Identity() const;
  // Listen addresses with their bound ports; an unspecified IP (0.0.0.0) is
  // expanded to the machine's IPv4 interface addresses.
  std::vector<Multiaddr> Addrs() const;

  // Registers (or replaces) the handler for `protocol`. The handler runs as
  // one coroutine per stream, on the stream's connection strand.
  void SetStreamHandler(const std::string& protocol, StreamHandler handler);
  void RemoveStreamHandler(const std::string& protocol);
  std::vector<std::string> Protocols() const;

  // Makes sure a connection to `info.id` exists, dialling the given addresses
  // (added to the peer store with the temporary lifetime) and then the known
  // ones. Reuses an open connection.
  Task<Status> Connect(AddrInfo info, Duration timeout);
  // Opens a stream to `peer` (connecting first if needed) and negotiates the
  // first of `protocols` the peer supports, all within `timeout`.
  Task<Result<Stream>> NewStream(PeerId peer, std::vector<std::string> protocols, Duration timeout);

  // `listener` is told the peer each time identify (or a push) brought news
  // of it: its protocols are then in the peer store. Listeners run on the
  // connection's strand and must be quick. Returns a handle for removal.
  using PeerListener = std::function<void(const PeerId&)>;
  uint64_t AddPeerListener(PeerListener listener);
  void RemovePeerListener(uint64_t handle);

  PeerStore& Peerstore();
  // Peers with at least one open connection.
  size_t PeerCount() const;
  std::vector<PeerId> Peers() const;
  bool IsConnected(const PeerId& peer) const;
  size_t ConnectionCount() const;
  // Closes every connection to `peer`.
  void ClosePeer(const PeerId& peer);

  boost::asio::io_context& IoContext();
  // Runs `task` on the host's pool (on its own strand) and returns at once.
  void Spawn(std::function<Task<void>()> task);
  // Runs `task` to completion from a thread outside the pool.
  void RunBlocking(std::function<Task<void>()> task);

  // Stops listening, closes every connection (yamux go-away, then the
  // socket), waits for the threads. Idempotent.
  Status Close();

  struct Impl;

 private:
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::p2p
