#pragma once

// Key texts and signature checks. A key text is unpadded base64url (RFC 4648
// section 5): 43 characters for an Ed25519 public key. Keys are compared and
// stored as the text the client sent; decoding is only for checking and for
// handing bytes to the signature code.

#include <array>
#include <cstdint>
#include <string_view>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

namespace kestrune::crypto {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

using PublicKey = std::array<uint8_t, kPublicKeySize>;

// A key text names an identity, so it must have exactly one spelling: the
// unpadded base64url encoding of its bytes. A text the lenient decoder would
// also take (line breaks inside, non-zero spare bits in the last character)
// is refused, or one key could log in, be marked as used, or be revoked
// under several names. Errors name the first offending input byte, like the
// decoder's own: "illegal base64 data at input byte N".
Result<Bytes> DecodeKeyText(std::string_view text);

// Errors: "decode pubkey: <decoder message>" when the text is not the
// canonical unpadded base64url of its bytes, "invalid pubkey size: N" when
// it does not decode to 32 bytes.
Result<PublicKey> DecodePublicKey(std::string_view text);

// A public key as a person may copy it from elsewhere: the key text, or the
// same 32 bytes in standard base64, padded or not, or base64url with its
// padding. Returns the key text (the one spelling the node compares
// against). Anything else, a mix of the two alphabets included, is refused
// with DecodePublicKey's errors or "mixed base64 alphabets".
Result<std::string> CanonicalPublicKeyText(std::string_view text);

// Pure Ed25519 (RFC 8032: no context, no pre-hash). A key that is not 32
// bytes or a signature that is not 64 bytes is simply invalid.
bool Verify(ByteView pub, ByteView msg, ByteView sig);

}  // namespace kestrune::crypto
