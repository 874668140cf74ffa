#include "internal/handles/record.h"

#include <sodium.h>

#include <fmt/format.h>

#include "internal/crypto/digest.h"
#include "internal/crypto/keys.h"
#include "lib/json/text.h"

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

bool IsValidHandle(std::string_view handle) {
  if (handle.size() < 3 || handle.size() > 32) return false;
  for (char c : handle) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string ChannelHandleRecord::Canonical() const {
  // Written out rather than through the generic sorted-key encoder: that one
  // holds numbers as binary64 and would round a large `ts`. The member
  // names below are already in bytewise order.
  std::string out = "{\"channel_id\":";
  json::AppendString(out, channel_id);
  out += ",\"creator_pub_key\":";
  json::AppendString(out, creator_pub_key);
  out += ",\"handle\":";
  json::AppendString(out, handle);
  out += ",\"pow_difficulty\":";
  json::AppendUint(out, pow_difficulty);
  out += ",\"pow_nonce\":";
  json::AppendString(out, pow_nonce);
  out += ",\"ts\":";
  json::AppendInt(out, ts);
  out += '}';
  return out;
}

std::string ChannelHandleRecord::PowPayload() const {
  return fmt::format("{}|{}|{}|{}", handle, channel_id, creator_pub_key, ts);
}

Status ChannelHandleRecord::Verify() const {
  if (!IsValidHandle(handle) || channel_id.empty() || creator_pub_key.empty()) return kErrBadFormat;
  if (hn_multiaddrs.empty()) return kErrEmptyAddrs;
  if (pow_difficulty < kMinHandlePowDifficulty) return kErrBadPOW;
  auto nonce = Base64UrlDecode(pow_nonce);
  if (!nonce) return kErrBadPOW;
  if (!CheckPOW(AsBytes(PowPayload()), *nonce, pow_difficulty)) return kErrBadPOW;
  // The canonical key text only: one key, one spelling.
  auto pub = crypto::DecodePublicKey(creator_pub_key);
  if (!pub) return kErrBadSig;
  auto sig = Base64UrlDecode(sig_b64);
  if (!sig) return kErrBadSig;
  if (!crypto::Verify(*pub, AsBytes(Canonical()), *sig)) return kErrBadSig;
  return Ok();
}

}  // namespace kestrune::handles
