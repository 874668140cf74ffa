#pragma once

// Fixed-length byte strings that first-contact tokens sign or hash. Keys and
// identifiers come in as key texts (unpadded base64url), integers are written
// as 8 bytes big-endian two's complement, and a domain tag closes each input
// except the proof-of-work one:
//
//   PowInput     from(32) | to(32) | ts(8) | nonce(16)                     88
//   AcceptInput  sender(32) | issued_at(8) | "accept"                      46
//   RevokeInput  sender(32) | "revoke"                                     38
//   InviteInput  invite_id(16) | owner(32) | expiry(8) | "invite"          62
//   ClaimInput   invite_id(16) | owner(32) | claimer(32) | claimed_at(8)
//                | "claimed"                                               95
//   QrInput      owner(32) | token_id(8) | expiry(8) | "qr_invite"         57
//
// The builders expect values their callers have already checked. A malformed
// value is a programming error on the caller's side and is thrown as
// CanonicalError, naming the first bad value in layout order (the nonce
// first, for PowInput). Callers that handle client input validate first and
// must never let CanonicalError escape a session.

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "lib/base/encoding.h"

namespace kestrune::crypto {

class CanonicalError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

Bytes PowInput(std::string_view from_b64, std::string_view to_b64, int64_t ts, ByteView nonce);
Bytes AcceptInput(std::string_view sender_b64, int64_t issued_at);
Bytes RevokeInput(std::string_view sender_b64);
Bytes InviteInput(std::string_view invite_id_b64, std::string_view owner_b64, int64_t expiry);
Bytes ClaimInput(std::string_view invite_id_b64, std::string_view owner_b64, std::string_view claimer_b64,
                 int64_t claimed_at);
Bytes QrInput(std::string_view owner_b64, std::string_view token_id_b64, int64_t expiry);

}  // namespace kestrune::crypto
