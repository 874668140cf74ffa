#pragma once

// Accept receipts whose signature has already been checked. A sender puts the
// same receipt on every message to a contact, so the Ed25519 verification is
// done once per receipt instead of once per message. An entry is the whole
// receipt (receiver, sender, issued_at and the signature bytes), so only a
// byte-identical receipt is taken as verified; whether the receiver has
// revoked the sender is not cached and is checked on every message.
//
// Bounded: past `capacity` entries the oldest is forgotten (its next use is
// verified again). An entry is a SHA-256 digest of the receipt's fields, so
// its size does not depend on what a client sends. Any thread may call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
  using Digest = std::array<uint8_t, 32>;
  struct DigestHash {
    size_t operator()(const Digest& d) const noexcept {
      size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  static Digest Key(std::string_view receiver, std::string_view sender, int64_t issued_at, ByteView sig);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_set<Digest, DigestHash> set_;
  std::vector<Digest> ring_;  // insertion order, for eviction
  size_t next_ = 0;
};

}  // namespace kestrune::wsapi
