#include "internal/crypto/keys.h"

#include <sodium.h>

#include <string>

namespace kestrune::crypto {

Result<PublicKey> DecodePublicKey(std::string_view text) {
  auto raw = Base64UrlDecode(text);
  if (!raw) return raw.error().Wrap("decode pubkey");
  if (raw->size() != kPublicKeySize) return Error::Msg("invalid pubkey size: " + std::to_string(raw->size()));
  PublicKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

bool Verify(ByteView pub, ByteView msg, ByteView sig) {
  // sodium_init is idempotent and thread-safe; a static runs it once.
  static const bool ready = sodium_init() >= 0;
  if (!ready || pub.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pub.data()) == 0;
}

}  // namespace kestrune::crypto
