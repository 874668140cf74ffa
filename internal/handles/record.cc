#include "internal/handles/record.h"

#include <sodium.h>

#include "internal/crypto/digest.h"

namespace kestrune::handles {

bool CheckPOW(ByteView payload, ByteView nonce, int difficulty) {
  // Hashed in two parts rather than concatenated: the nonce may be of any
  // length and the payload needs no copy.
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, payload.data(), payload.size());
  crypto_hash_sha256_update(&state, nonce.data(), nonce.size());
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return crypto::LeadingZeroBits(digest) >= difficulty;
}

}  // namespace kestrune::handles
