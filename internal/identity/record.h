#pragma once

// A user's self-signed directory record. The signature covers every member
// but `home_nodes`, so a node may fill in where the user lives without the
// user signing again. The proof of work makes claiming names in bulk costly.
//
//   signed:  username|pubkey|x25519_pub|ts|pow_difficulty|pow_nonce
//   work:    SHA-256(username|pubkey|ts ‖ decoded pow_nonce)
//
// Integers are decimal, a minus sign for negatives.

#include <string>

#include "internal/protocol/records.h"
#include "lib/base/error.h"

namespace kestrune::identity {

// Fewest leading zero bits a record's proof of work may claim.
inline constexpr int kMinPowDifficulty = 22;

std::string SigningPayload(const protocol::UserRecord& r);
std::string PowPayload(const protocol::UserRecord& r);

// The first failing check decides: "invalid pubkey: <cause>", "signature
// verification failed" (also for a missing signature or one of the wrong
// length), "pow difficulty <d> < min 22", "bad pow nonce: <cause>", "pow
// check failed".
Status VerifyRecord(const protocol::UserRecord& r);

}  // namespace kestrune::identity
