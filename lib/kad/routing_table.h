#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/p2p/peer_id.h"

// Kademlia distance and the k-bucket routing table. Every key — peer IDs,
// record keys, provider keys — is placed in the 256-bit space by SHA-256 of
// its bytes; distance is the XOR of two such points.
namespace kestrune::kad {

using KadKey = std::array<uint8_t, 32>;

KadKey KeyFor(ByteView bytes);
inline KadKey KeyFor(const p2p::PeerId& id) { return KeyFor(id.Raw()); }
// Leading bits `a` and `b` share (256 when equal).
int CommonPrefixLength(const KadKey& a, const KadKey& b);
// Whether `a` is strictly closer to `target` than `b`.
bool Closer(const KadKey& a, const KadKey& b, const KadKey& target);

// Peers by their shared prefix with our own key: bucket i holds the peers
// whose key shares exactly i leading bits with ours, at most k of them. A
// full bucket keeps the peers it has (long-lived peers are the likeliest to
// stay); a peer that fails a request is removed and makes room. Locks for
// itself.
class RoutingTable {
 public:
  RoutingTable(const p2p::PeerId& self, size_t bucket_size);

  // False when the peer is ourselves or its bucket is full; true when it is
  // (now) in the table.
  bool TryAdd(const p2p::PeerId& peer);
  void Remove(const p2p::PeerId& peer);
  bool Contains(const p2p::PeerId& peer) const;
  // Up to `count` peers, nearest to `target` first.
  std::vector<p2p::PeerId> NearestPeers(const KadKey& target, size_t count) const;
  std::vector<p2p::PeerId> Peers() const;
  size_t Size() const;

 private:
  struct Entry {
    p2p::PeerId id;
    KadKey key;
  };
  const KadKey self_;
  const size_t bucket_size_;
  mutable std::mutex mu_;
  std::array<std::vector<Entry>, 257> buckets_;
};

}  // namespace kestrune::kad
