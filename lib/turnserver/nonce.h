#pragma once

// The nonces of the long-term credential mechanism (RFC 8489 §9.2), kept
// stateless: hex(expiry seconds, 8 bytes big-endian ‖ first 8 bytes of
// HMAC-SHA1(secret, expiry)) under a random per-process secret, so nothing
// is stored per client.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace kestrune::turnserver {

class Nonces {
 public:
  // Fails only when the system has no randomness for the secret.
  static Result<Nonces> Create(const Clock& clock, std::chrono::seconds lifetime);

  // A nonce valid for the lifetime from now.
  std::string New() const;
  // Well formed, ours, and not expired.
  bool Valid(std::string_view nonce) const;

 private:
  Nonces(const Clock& clock, std::chrono::seconds lifetime) : clock_(&clock), lifetime_(lifetime) {}

  const Clock* clock_;
  std::chrono::seconds lifetime_;
  std::array<uint8_t, 32> secret_{};
};

}  // namespace kestrune::turnserver
