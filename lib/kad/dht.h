#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/kad/validator.h"
#include "lib/p2p/cid.h"
#include "lib/p2p/host.h"

// The libp2p Kademlia DHT over our host: the kad-dht wire protocol under a
// configurable prefix (real libp2p peers speak it with us), a k-bucket
// routing table filled from connected peers that serve the protocol,
// iterative lookups, values and provider records. ARCHITECTURE.md lists its
// limits.
namespace kestrune::kad {

using p2p::Duration;
using p2p::Task;

inline constexpr ErrorId kErrNotFound{"routing: not found"};
inline constexpr ErrorId kErrNoPeers{"failed to find any peer in table"};
inline constexpr ErrorId kErrStoreFull{"store full"};

struct Config {
  // Protocol ID = prefix + "/kad/1.0.0".
  std::string protocol_prefix = "/kestrune";
  // Server mode answers queries; a client only asks.
  bool server_mode = true;
  size_t bucket_size = 20;  // k
  int alpha = 3;
  // One request-response exchange with one peer, dial included.
  Duration rpc_timeout = std::chrono::seconds(10);
  // Records of other peers live this long after they were stored here;
  // provider records too (provider_ttl).
  std::chrono::seconds record_ttl = std::chrono::hours(36);
  std::chrono::seconds provider_ttl = std::chrono::hours(48);
  // The routing table is refreshed (a lookup of our own ID) this often, and
  // once when it gains its first peers.
  Duration refresh_interval = std::chrono::minutes(10);

  // Bounds (ARCHITECTURE.md).
  size_t max_message = 4 << 20;
  size_t max_records = 65536;
  size_t max_record_bytes = 64 << 20;
  size_t max_providers_per_key = 256;
  size_t max_providers = 1 << 20;
  // One peer's share of the stores above: a record beyond it is refused.
  // 0 stands for a quarter of the total (ShareOf).
  size_t max_records_per_peer = 0;
  size_t max_record_bytes_per_peer = 0;
  size_t max_providers_per_peer = 0;
  size_t max_inbound_streams_per_peer = 32;
  // Requests open to one peer at a time; more wait for a slot. Below the
  // inbound cap above, as a slot there is held until our close arrives.
  size_t max_outbound_streams_per_peer = 16;
  size_t max_inbound_streams = 1024;

  std::shared_ptr<const Validator> validator;  // required
  const Clock* clock = nullptr;                // expiry; the system clock when null
};

struct Stats {
  uint64_t requests_sent = 0;     // RPCs we started (every lookup step counts)
  uint64_t requests_served = 0;   // messages answered
  size_t routing_table_size = 0;
  size_t records = 0;
  size_t provider_records = 0;
};

class Dht {
 public:
  // Registers the protocol handler (server mode) and starts following the
  // host's peers. `host` must outlive the Dht.
  static Result<std::unique_ptr<Dht>> Create(p2p::Host& host, Config config);
  ~Dht();
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  const std::string& Protocol() const;

  // Stores `value` here (after Validate; a stored value that Select prefers
  // is kept) and on the k closest peers. Fails when the value is invalid or
  // no peer took it.
  Task<Status> PutValue(std::string key, Bytes value, Duration timeout);
  // The value Select picks among the valid values found here and on the
  // peers closest to `key`; peers that returned another value are given the
  // winner. kErrNotFound when nobody has a valid one.
  Task<Result<Bytes>> GetValue(std::string key, Duration timeout);

  // Announces this host as a provider of `cid` (kept here too, so we list
  // ourselves) to the k closest peers. Fails when no peer took it.
  Task<Status> Provide(p2p::Cid cid, Duration timeout);
  // What Provide does while the routing table is empty, without a task:
  // the record is kept here and nobody is told (kErrNoPeers, as Provide
  // answers then). Callers that announce often check RoutingTableSize first.
  Status ProvideLocally(const p2p::Cid& cid);
  // Providers of `cid` in the order they are learned (ours first), at most
  // `max`; `on_found` sees each as it comes. Never fails: a lookup that runs
  // out of time or peers returns what it has.
  Task<std::vector<p2p::AddrInfo>> FindProviders(p2p::Cid cid, size_t max, Duration timeout,
                                                 std::function<void(const p2p::AddrInfo&)> on_found = {});

  // The k peers closest to `key` that answered, nearest first.
  Task<Result<std::vector<p2p::PeerId>>> GetClosestPeers(Bytes key, Duration timeout);
  // Addresses of `peer`, asking the network when we know none.
  Task<Result<p2p::AddrInfo>> FindPeer(p2p::PeerId peer, Duration timeout);

  // Starts a routing-table refresh in the background, when the table has
  // peers to ask.
  void Bootstrap();
  // Adds a peer that serves the protocol (normally learned from identify).
  void AddPeer(const p2p::PeerId& peer);
  // Calls `fn` on a host thread each time the routing table gains a peer
  // while it was empty: what was only kept here can now be told.
  void OnJoined(std::function<void()> fn);
  std::vector<p2p::PeerId> RoutingTablePeers() const;
  size_t RoutingTableSize() const;
  // The unexpired providers of `cid` this node holds, without asking
  // anyone: what FindProviders starts from. Any thread may call.
  std::vector<p2p::PeerId> LocalProviders(const p2p::Cid& cid) const;
  Stats GetStats() const;

  // Stops serving and ends background work. Lookups in progress end at
  // their deadlines. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit Dht(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune::kad
