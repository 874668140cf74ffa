#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/p2p/keys.h"
#include "lib/p2p/multiaddr.h"
#include "lib/p2p/peer_id.h"

namespace kestrune::p2p {

// Address lifetimes, named as the libp2p peer store names them.
inline constexpr std::chrono::seconds kTempAddrTtl{2 * 60};              // a dial target we were just given
inline constexpr std::chrono::seconds kRecentlyConnectedAddrTtl{15 * 60};  // after a disconnect
inline constexpr std::chrono::seconds kAddressTtl{60 * 60};              // addresses learned from a peer
inline constexpr std::chrono::hours kPermanentAddrTtl{24 * 365 * 10};     // operator-given, or while connected

// Addresses kept per peer. A peer may list up to 512 in one identify message
// and push new ones at will; real peers have a handful.
inline constexpr size_t kMaxAddrsPerPeer = 32;

// PeerStore keeps what we know about other peers: addresses with expiry,
// public keys, protocols and agent versions. It locks for itself; every
// method may be called from any thread.
class PeerStore {
 public:
  explicit PeerStore(const Clock& clock = SystemClock::Instance()) : clock_(clock) {}

  // Adds addresses; an address already known keeps the later of its two
  // expiry times. The /p2p suffix, if any, is stripped. Beyond
  // kMaxAddrsPerPeer, the address expiring soonest is dropped (of equals,
  // the one added longest ago).
  void AddAddrs(const PeerId& id, const std::vector<Multiaddr>& addrs, std::chrono::seconds ttl);
  // Sets the expiry of the given addresses exactly (shortening is allowed);
  // a ttl of zero removes them. Capped like AddAddrs.
  void SetAddrs(const PeerId& id, const std::vector<Multiaddr>& addrs, std::chrono::seconds ttl);
  // Caps the expiry of every address of `id` at `ttl` from now (used when
  // the last connection to a peer closes).
  void UpdateAllAddrs(const PeerId& id, std::chrono::seconds ttl);
  void ClearAddrs(const PeerId& id);
  // Unexpired addresses, most recently added first.
  std::vector<Multiaddr> Addrs(const PeerId& id) const;

  void SetPublicKey(const PeerId& id, const PublicKey& key);
  std::optional<PublicKey> GetPublicKey(const PeerId& id) const;
  void SetProtocols(const PeerId& id, std::vector<std::string> protocols);
  std::vector<std::string> Protocols(const PeerId& id) const;
  void SetAgentVersion(const PeerId& id, std::string agent);
  std::string AgentVersion(const PeerId& id) const;

  // Peers with at least one unexpired address or a known key.
  std::vector<PeerId> Peers() const;
  // Drops expired addresses, and every peer that is not `connected` and has
  // no unexpired address left, whatever else is known about it: a peer we
  // can neither reach nor talk to now costs memory for nothing. The host runs
  // this periodically; `connected` is called under the store's lock.
  void GarbageCollect(const std::function<bool(const PeerId&)>& connected);

 private:
  struct Addr {
    Multiaddr addr;
    Clock::TimePoint expiry;
    uint64_t seq;  // order of the last add, for ties on expiry
  };
  struct Entry {
    std::map<std::string, Addr> addrs;  // by binary form
    std::optional<PublicKey> key;
    std::vector<std::string> protocols;
    std::string agent;
  };
  static void Trim(Entry& e);

  const Clock& clock_;
  mutable std::mutex mu_;
  uint64_t seq_ = 0;
  std::map<PeerId, Entry> peers_;
};

}  // namespace kestrune::p2p
