/*
 * Turns key texts into bytes and checks Ed25519 signatures through libsodium. DecodeKeyText
 * enforces the single spelling, DecodePublicKey adds the length, and CanonicalPublicKeyText
 * rewrites foreign spellings before passing them through the same two checks.
 */
#include "internal/crypto/keys.h"

#include <sodium.h>

#include <algorithm>
#include <string>

namespace kestrune::crypto {

Result<Bytes> DecodeKeyText(std::string_view text) {
  auto raw = Base64UrlDecode(text);
  if (!raw) return raw.error();
  // Encoding the bytes again gives the one accepted spelling. The first difference is the reported
  // position: for a key text with a line break at its end, the canonical text runs out at byte 43.
  const std::string canonical = Base64UrlEncode(*raw);
  if (canonical != text) {
    const auto diff = std::mismatch(canonical.begin(), canonical.end(), text.begin(), text.end());
    return Error::Msg("illegal base64 data at input byte " + std::to_string(diff.second - text.begin()));
  }
  return raw;
}

Result<PublicKey> DecodePublicKey(std::string_view text) {
  auto raw = DecodeKeyText(text);
  if (!raw) return raw.error().Wrap("decode pubkey");
  if (raw->size() != kPublicKeySize) return Error::Msg("invalid pubkey size: " + std::to_string(raw->size()));
  PublicKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

Result<std::string> CanonicalPublicKeyText(std::string_view text) {
  // 32 bytes take 43 characters and one "=" of padding.
  if (text.size() == 44 && text.back() == '=') text.remove_suffix(1);
  std::string url(text);
  // Tested before the replacements below, which would hide a mix of alphabets.
  const bool standard = url.find_first_of("+/") != std::string::npos;
  if (standard && url.find_first_of("-_") != std::string::npos) return Error::Msg("mixed base64 alphabets");
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  if (auto key = DecodePublicKey(url); !key) return key.error();
  return url;
}

bool Verify(ByteView pub, ByteView msg, ByteView sig) {
  // sodium_init is idempotent and thread-safe; a static runs it once.
  static const bool ready = sodium_init() >= 0;
  // libsodium gets bare pointers for key and signature and reads 32 and 64 bytes, so the sizes
  // must be checked first.
  if (!ready || pub.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pub.data()) == 0;
}

}  // namespace kestrune::crypto
