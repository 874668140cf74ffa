#include "internal/wsapi/used_token_cache.h"

#include <sodium.h>

#include <algorithm>

namespace kestrune::wsapi {

TokenKey Sha256Sum16(std::string_view data) {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  TokenKey key;
  std::copy_n(digest, key.size(), key.begin());
  return key;
}

UsedTokenCache::UsedTokenCache(size_t capacity, const Clock& clock) : cap_(capacity), clock_(clock) {
  index_.reserve(capacity);
}

bool UsedTokenCache::SeenOrMark(const TokenKey& key, std::chrono::seconds lifetime) {
  const Clock::TimePoint now = clock_.Now();
  // now + lifetime, saturated: a QR token may expire near the end of int64
  // seconds, far beyond what a nanosecond time point can hold.
  using Rep = Clock::TimePoint::rep;
  constexpr Rep kPerSecond = std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::seconds(1)).count();
  Rep delta = 0, at = 0;
  Clock::TimePoint expires;
  if (__builtin_mul_overflow(static_cast<Rep>(lifetime.count()), kPerSecond, &delta) ||
      __builtin_add_overflow(now.time_since_epoch().count(), delta, &at)) {
    expires = lifetime.count() > 0 ? Clock::TimePoint::max() : Clock::TimePoint::min();
  } else {
    expires = Clock::TimePoint(Clock::TimePoint::duration(at));
  }

  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    if (it->second->expires > now) return true;
    order_.erase(it->second);
    index_.erase(it);
  }
  while (!order_.empty() && order_.size() >= cap_) {
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Entry{key, expires});
  index_.emplace(key, order_.begin());
  return false;
}

size_t UsedTokenCache::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace kestrune::wsapi
