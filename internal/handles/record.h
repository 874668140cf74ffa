#pragma once

// Proof of work of directory records. A claimant keeps trying nonces until
// SHA-256(payload ‖ nonce) starts with enough zero bits, which makes claiming
// names in bulk expensive while checking stays one hash.

#include "lib/base/encoding.h"

namespace kestrune::handles {

// True when SHA-256(payload ‖ nonce) has at least `difficulty` leading zero
// bits (whole zero bytes count 8, then the top zero bits of the first other
// byte). A difficulty of 0 or below always holds.
bool CheckPOW(ByteView payload, ByteView nonce, int difficulty);

}  // namespace kestrune::handles
