#pragma once

// Proofs of work of an exact strength, for tests at the difficulty boundary.

#include <sodium.h>

#include <string_view>

#include "internal/crypto/digest.h"
#include "lib/base/encoding.h"

namespace kestrune::handles::testing {

// The first nonce (a 4-byte little-endian counter) for which
// SHA-256(payload ‖ nonce) has exactly `bits` leading zero bits; about
// 2^(bits+1) hashes.
inline Bytes NonceWithExactly(std::string_view payload, int bits) {
  Bytes buf(payload.begin(), payload.end());
  const size_t at = buf.size();
  buf.resize(at + 4);
  for (uint32_t n = 0;; ++n) {
    for (int i = 0; i < 4; ++i) buf[at + i] = static_cast<uint8_t>(n >> (8 * i));
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, buf.data(), buf.size());
    if (crypto::LeadingZeroBits(digest) == bits) return Bytes(buf.begin() + at, buf.end());
  }
}

}  // namespace kestrune::handles::testing
