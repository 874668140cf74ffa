#pragma once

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
namespace kestrune::kad {

struct StoredValue {
  Bytes value;
  std::string time_received;  // RFC 3339 UTC, when this node took it
};

class RecordStore {
 public:
  RecordStore(const Clock& clock, std::chrono::seconds ttl, size_t max_count, size_t max_bytes)
      : clock_(clock), ttl_(ttl), max_count_(max_count), max_bytes_(max_bytes) {}

  std::optional<StoredValue> Get(const Bytes& key) const;
  // Stores or replaces; kErrStoreFull ("record store full") when the count
  // or byte bound would be passed even after dropping expired values.
  Status Put(const Bytes& key, Bytes value);
  size_t Size() const;

 private:
  struct Entry {
    StoredValue v;
    Clock::TimePoint expiry;
  };
  void DropExpiredLocked();
  const Clock& clock_;
  const std::chrono::seconds ttl_;
  const size_t max_count_, max_bytes_;
  mutable std::mutex mu_;
  std::map<Bytes, Entry> entries_;
  size_t bytes_ = 0;
};

class ProviderStore {
 public:
  ProviderStore(const Clock& clock, std::chrono::seconds ttl, size_t max_per_key, size_t max_total)
      : clock_(clock), ttl_(ttl), max_per_key_(max_per_key), max_total_(max_total) {}

  // Adds or renews `provider` for `key`. kErrStoreFull ("provider store
  // full") when the key or the store holds its maximum.
  Status Add(const Bytes& key, const p2p::PeerId& provider);
  // Unexpired providers of `key`, most recently renewed first.
  std::vector<p2p::PeerId> Get(const Bytes& key) const;
  size_t Size() const;

 private:
  struct Entry {
    Clock::TimePoint expiry;
  };
  void DropExpiredLocked();
  const Clock& clock_;
  const std::chrono::seconds ttl_;
  const size_t max_per_key_, max_total_;
  mutable std::mutex mu_;
  std::map<Bytes, std::map<p2p::PeerId, Entry>> by_key_;
  size_t total_ = 0;
  Clock::TimePoint next_sweep_{};
};

}  // namespace kestrune::kad
