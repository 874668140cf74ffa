#pragma once

// Time-limited TURN credentials: the username is "<expiry>:<key>" (expiry
// in Unix seconds), the password the base64 HMAC-SHA1 of the username under
// the node's TURN secret. The TURN server checks a credential without
// storing anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/encoding.h"

namespace kestrune::turn {

inline constexpr std::string_view kRealm = "kestrune";
// A credential is good for new allocations this long after it is issued.
inline constexpr int64_t kCredentialTtlSeconds = 300;

// Padded standard base64 of HMAC-SHA1(secret, username): 28 characters.
std::string ComputePassword(ByteView secret, std::string_view username);

// "<decimal expiry>:<non-empty rest>" with the expiry later than `now_unix`.
bool ValidateUsername(std::string_view username, int64_t now_unix);

// The public key a username was issued for: what follows the first colon
// (the whole username when it has none). Allocations are counted per key,
// whatever the expiry beside it.
std::string_view CredentialKey(std::string_view username);

// The password a client must prove for `username`, nothing when the
// username is refused.
std::optional<std::string> PasswordFor(ByteView secret, std::string_view username, int64_t now_unix);

// A credential for `pubkey` issued at `now_unix`.
struct Credential {
  std::string username;
  std::string password;
};
Credential Issue(ByteView secret, std::string_view pubkey, int64_t now_unix);

}  // namespace kestrune::turn
