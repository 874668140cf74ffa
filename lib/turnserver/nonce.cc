/*
 * Issues nonces that carry their own expiry, signed with a secret that Create fills in before
 * handing out an instance; Valid recomputes the signature and then compares the expiry with the
 * same clock.
 */
#include "lib/turnserver/nonce.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "lib/base/encoding.h"
#include "lib/stun/stun.h"

namespace kestrune::turnserver {

namespace {
constexpr size_t kMacBytes = 8;
}  // namespace

Result<Nonces> Nonces::Create(const Clock& clock, std::chrono::seconds lifetime) {
  Nonces n(clock, lifetime);
  if (RAND_bytes(n.secret_.data(), static_cast<int>(n.secret_.size())) != 1) {
    return Error::Msg("turn: no randomness for nonces");
  }
  return n;
}

std::string Nonces::New() const {
  const int64_t expiry = clock_->UnixSeconds() + lifetime_.count();
  uint8_t raw[8 + kMacBytes];
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(uint64_t(expiry) >> (56 - 8 * i));
  const auto mac = stun::HmacSha1(secret_, ByteView(raw, 8));
  std::memcpy(raw + 8, mac.data(), kMacBytes);
  return HexEncode(raw);
}

bool Nonces::Valid(std::string_view nonce) const {
  // Sixteen raw bytes make 32 hex digits. Checking the length first guarantees that the fixed
  // offsets read below exist.
  if (nonce.size() != 2 * (8 + kMacBytes)) return false;
  auto raw = HexDecode(nonce);
  if (!raw) return false;
  const auto mac = stun::HmacSha1(secret_, ByteView(raw->data(), 8));
  // Compares in constant time, so the duration does not reveal how many leading bytes matched.
  if (CRYPTO_memcmp(mac.data(), raw->data() + 8, kMacBytes) != 0) return false;
  uint64_t expiry = 0;
  for (int i = 0; i < 8; ++i) expiry = expiry << 8 | (*raw)[i];
  return static_cast<int64_t>(expiry) > clock_->UnixSeconds();
}

}  // namespace kestrune::turnserver
