/*
 * Builds each input by appending its parts to one vector in layout order, with small helpers that
 * decode texts, write integers and add the tag. A helper checks its value before appending and
 * throws at once, so no partly built input reaches the caller. Decoded parts have enforced
 * lengths, which is why the layouts need no separators.
 */
#include "internal/crypto/canonical.h"

#include <fmt/format.h>

#include "internal/crypto/keys.h"

namespace kestrune::crypto {
namespace {

// DecodeKeyText accepts one spelling per key, so a padded text throws even though its bytes would
// fit.
void DecodePub(Bytes& dst, std::string_view b64) {
  auto raw = DecodeKeyText(b64);
  if (!raw) throw CanonicalError(fmt::format("canonical: bad pubkey b64: {}", raw.error().Text()));
  if (raw->size() != 32) throw CanonicalError(fmt::format("canonical: pubkey len = {}, want {}", raw->size(), 32));
  dst.insert(dst.end(), raw->begin(), raw->end());
}

void DecodeBytes(Bytes& dst, std::string_view b64, size_t want_len, std::string_view field) {
  auto raw = DecodeKeyText(b64);
  if (!raw) throw CanonicalError(fmt::format("canonical: bad {} b64: {}", field, raw.error().Text()));
  if (raw->size() != want_len) {
    throw CanonicalError(fmt::format("canonical: {} len = {}, want {}", field, raw->size(), want_len));
  }
  dst.insert(dst.end(), raw->begin(), raw->end());
}

// The unsigned cast gives the two's complement bits, so -1 becomes eight 0xff bytes; 258 becomes
// six zero bytes, then 1 and 2.
void AppendBE64(Bytes& dst, int64_t n) {
  const auto u = static_cast<uint64_t>(n);
  for (int shift = 56; shift >= 0; shift -= 8) dst.push_back(static_cast<uint8_t>(u >> shift));
}

void AppendTag(Bytes& dst, std::string_view tag) { dst.insert(dst.end(), tag.begin(), tag.end()); }

}  // namespace

Bytes PowInput(std::string_view from_b64, std::string_view to_b64, int64_t ts, ByteView nonce) {
  if (nonce.size() != 16) throw CanonicalError(fmt::format("canonical: pow nonce len = {}, want 16", nonce.size()));
  Bytes out;
  // Capacity only: 32 + 32 + 8 + 16. It saves reallocations and does not affect the output.
  out.reserve(88);
  DecodePub(out, from_b64);
  DecodePub(out, to_b64);
  AppendBE64(out, ts);
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

Bytes AcceptInput(std::string_view sender_b64, int64_t issued_at) {
  Bytes out;
  out.reserve(46);
  DecodePub(out, sender_b64);
  AppendBE64(out, issued_at);
  AppendTag(out, "accept");
  return out;
}

Bytes RevokeInput(std::string_view sender_b64) {
  Bytes out;
  out.reserve(38);
  DecodePub(out, sender_b64);
  AppendTag(out, "revoke");
  return out;
}

Bytes InviteInput(std::string_view invite_id_b64, std::string_view owner_b64, int64_t expiry) {
  Bytes out;
  out.reserve(62);
  DecodeBytes(out, invite_id_b64, 16, "invite_id");
  DecodePub(out, owner_b64);
  AppendBE64(out, expiry);
  AppendTag(out, "invite");
  return out;
}

Bytes ClaimInput(std::string_view invite_id_b64, std::string_view owner_b64, std::string_view claimer_b64,
                 int64_t claimed_at) {
  Bytes out;
  out.reserve(95);
  DecodeBytes(out, invite_id_b64, 16, "invite_id");
  DecodePub(out, owner_b64);
  DecodePub(out, claimer_b64);
  AppendBE64(out, claimed_at);
  AppendTag(out, "claimed");
  return out;
}

Bytes QrInput(std::string_view owner_b64, std::string_view token_id_b64, int64_t expiry) {
  Bytes out;
  out.reserve(57);
  // The owner precedes the identifier here, the reverse of InviteInput; swapping them would change
  // the signed bytes.
  DecodePub(out, owner_b64);
  DecodeBytes(out, token_id_b64, 8, "token_id");
  AppendBE64(out, expiry);
  AppendTag(out, "qr_invite");
  return out;
}

}  // namespace kestrune::crypto
