#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/p2p/peer_id.h"

// What this node keeps for the network, in memory and bounded: values put
// here by peers, and provider records. Both expire on the injected clock and
// lock for themselves.
//
// Besides the bounds in total, each peer may hold only a share of either
// store, counted against the peer that sent the record (the connection's
// peer, which kad lets announce nothing but itself), so that one peer
// cannot fill a store and so refuse everyone else's records for a day or
// two. This node's own records count against no share: they are bounded by
// what its own users and channels need, and a store full of others' records
// must never stop it from keeping what it announces.
namespace kestrune::kad {

struct StoredValue {
  Bytes value;
  std::string time_received;  // RFC 3339 UTC, when this node took it
};

// One peer's share of a store, as a part of its total. An honest peer's
// records here are those of its own users and channels whose keys fall near
// our ID (all of them in a network of up to k nodes, about k/N of them
// beyond): a small part of stores sized for the whole network. A peer past
// a quarter is flooding, and it takes four such peers to fill a store.
inline constexpr size_t kDefaultShareDivisor = 4;
// `set`, or when it is 0 the default share of `total` (at least 1).
inline size_t ShareOf(size_t set, size_t total) {
  return set != 0 ? set : std::max<size_t>(1, total / kDefaultShareDivisor);
}

struct StoreBounds {
  size_t max_count;           // values: keys; providers: records
  size_t max_bytes;           // values only (key and value bytes)
  size_t max_count_per_peer;  // one peer's share of max_count
  size_t max_bytes_per_peer;  // values only: one peer's share of max_bytes
};

class RecordStore {
 public:
  RecordStore(const Clock& clock, std::chrono::seconds ttl, StoreBounds bounds, p2p::PeerId self)
      : clock_(clock), ttl_(ttl), bounds_(bounds), self_(std::move(self)) {}

  std::optional<StoredValue> Get(const Bytes& key) const;
  // Stores or replaces the value of `key`, put by `from`. A value equal to
  // the one held only renews it and stays with the peer that put it first;
  // another value moves the key to `from`. Errors (kErrStoreFull): "record
  // store: store full" when the count or byte bound would be passed even
  // after dropping expired values, "record store: peer: store full" when
  // `from` would pass its share (counted as a refusal).
  Status Put(const Bytes& key, Bytes value, const p2p::PeerId& from);
  size_t Size() const;

 private:
  struct Entry {
    StoredValue v;
    Clock::TimePoint expiry;
    p2p::PeerId owner;
  };
  struct Share {
    size_t count = 0, bytes = 0;
  };
  void DropExpiredLocked();
  void ChargeLocked(const p2p::PeerId& owner, size_t bytes);
  void ReleaseLocked(const p2p::PeerId& owner, size_t bytes);
  const Clock& clock_;
  const std::chrono::seconds ttl_;
  const StoreBounds bounds_;
  const p2p::PeerId self_;
  mutable std::mutex mu_;
  std::map<Bytes, Entry> entries_;
  size_t bytes_ = 0;
  std::map<p2p::PeerId, Share> shares_;  // peers other than self_ holding values
  Clock::TimePoint next_sweep_{};
};

class ProviderStore {
 public:
  // Uses max_count (records in total, self's not counted), max_per_key and
  // max_count_per_peer of `bounds`.
  ProviderStore(const Clock& clock, std::chrono::seconds ttl, size_t max_per_key, StoreBounds bounds,
                p2p::PeerId self)
      : clock_(clock), ttl_(ttl), max_per_key_(max_per_key), bounds_(bounds), self_(std::move(self)) {}

  // Adds or renews `provider` for `key`; a renewal and a record of self
  // always fit. Errors (kErrStoreFull): "provider store: peer: store full"
  // when the provider holds its share (counted as a refusal), "provider
  // store: key: store full" when the key holds its maximum of other
  // providers, "provider store: store full" when the store does.
  Status Add(const Bytes& key, const p2p::PeerId& provider);
  // Unexpired providers of `key`, most recently renewed first.
  std::vector<p2p::PeerId> Get(const Bytes& key) const;
  // Every record held, self's included.
  size_t Size() const;

 private:
  struct Entry {
    Clock::TimePoint expiry;
  };
  void DropExpiredLocked();
  void RemovedLocked(const p2p::PeerId& provider);
  const Clock& clock_;
  const std::chrono::seconds ttl_;
  const size_t max_per_key_;
  const StoreBounds bounds_;
  const p2p::PeerId self_;
  mutable std::mutex mu_;
  std::map<Bytes, std::map<p2p::PeerId, Entry>> by_key_;
  size_t total_ = 0;  // records of other peers
  size_t own_ = 0;    // records of self_
  std::map<p2p::PeerId, size_t> per_peer_;
  Clock::TimePoint next_sweep_{};
};

}  // namespace kestrune::kad
