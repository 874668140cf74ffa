#pragma once

// Replay memory for first-contact tokens: proof-of-work tokens, invite claim
// receipts and QR invite tokens are marked here when consumed and refused
// while their mark lives.
//
// A hash map finds a key's entry in a list kept in marking order (newest at
// the front), so lookup, eviction of the oldest mark and insertion are all
// O(1). Eviction is by age of marking only; expired entries are dropped when
// their key comes again or when they reach the back. No sweeper.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "lib/base/clock.h"

namespace kestrune::wsapi {

// The first 16 bytes of a SHA-256 digest.
using TokenKey = std::array<uint8_t, 16>;

TokenKey Sha256Sum16(std::string_view data);

class UsedTokenCache {
 public:
  // The node runs one cache of 300000 entries on the wall clock.
  static constexpr size_t kDefaultCapacity = 300000;

  UsedTokenCache(size_t capacity, const Clock& clock);
  UsedTokenCache(const UsedTokenCache&) = delete;
  UsedTokenCache& operator=(const UsedTokenCache&) = delete;

  // True when `key` holds a mark that has not expired (the mark is left as it
  // is). Otherwise marks it until now + lifetime and returns false.
  bool SeenOrMark(const TokenKey& key, std::chrono::seconds lifetime);

  size_t Size() const;

 private:
  struct Entry {
    TokenKey key;
    Clock::TimePoint expires;
  };
  struct KeyHash {
    // Keys are digest bytes, already uniformly distributed.
    size_t operator()(const TokenKey& k) const noexcept {
      size_t h;
      std::memcpy(&h, k.data(), sizeof h);
      return h;
    }
  };

  mutable std::mutex mu_;
  const size_t cap_;
  const Clock& clock_;
  std::list<Entry> order_;  // front: most recently marked
  std::unordered_map<TokenKey, std::list<Entry>::iterator, KeyHash> index_;
};

}  // namespace kestrune::wsapi
