/*
 * Derives a signing key pair from one repeated seed byte, so a test gets the same keys on every
 * run and different bytes give different signers.
 */
#pragma once

// Deterministic Ed25519 key pairs for tests.

#include <sodium.h>

#include <string>
#include <string_view>

#include "lib/base/encoding.h"

namespace kestrune::crypto::testing {

struct TestKey {
  Bytes pub = Bytes(crypto_sign_PUBLICKEYBYTES);
  Bytes secret = Bytes(crypto_sign_SECRETKEYBYTES);
  std::string pub_b64;

  explicit TestKey(uint8_t seed_byte) {
    if (sodium_init() < 0) std::abort();
    Bytes seed(crypto_sign_SEEDBYTES, seed_byte);
    crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
    pub_b64 = Base64UrlEncode(pub);
  }

  // Returns the detached signature alone, without the message, which is what SignatureText
  // encodes.
  Bytes Sign(ByteView msg) const {
    Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), secret.data());
    return sig;
  }
  Bytes Sign(std::string_view msg) const { return Sign(AsBytes(msg)); }
};

}  // namespace kestrune::crypto::testing
