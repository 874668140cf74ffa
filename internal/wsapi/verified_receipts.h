#pragma once

// Accept receipts whose signature has already been checked. A sender puts the
// same receipt on every message to a contact, so the Ed25519 verification is
// done once per receipt instead of once per message. An entry is the whole
// receipt (receiver, sender, issued_at and the signature bytes), so only a
// byte-identical receipt is taken as verified; whether the receiver has
// revoked the sender is not cached and is checked on every message.
//
// Bounded: past `capacity` entries the oldest is forgotten (its next use is
// verified again). Any thread may call.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/base/encoding.h"

namespace kestrune::wsapi {

class VerifiedReceipts {
 public:
  static constexpr size_t kDefaultCapacity = 65536;

  explicit VerifiedReceipts(size_t capacity = kDefaultCapacity);

  bool Contains(std::string_view receiver, std::string_view sender, int64_t issued_at, ByteView sig) const;
  void Add(std::string_view receiver, std::string_view sender, int64_t issued_at, ByteView sig);
  size_t Size() const;

 private:
  static std::string Key(std::string_view receiver, std::string_view sender, int64_t issued_at, ByteView sig);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> set_;
  std::vector<std::string> ring_;  // insertion order, for eviction
  size_t next_ = 0;
};

}  // namespace kestrune::wsapi
