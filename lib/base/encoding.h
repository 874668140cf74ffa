#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace kestrune {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Base64 in the two forms the protocol uses.
//
// Key texts are unpadded base64url (RFC 4648 section 5). Decoding skips CR and
// LF anywhere, rejects "=" anywhere and does not insist that the spare low bits
// of the last character are zero.
//
// Byte arrays in JSON are padded standard base64 (RFC 4648 section 4).
// Decoding skips CR and LF anywhere, requires correct padding and tolerates
// non-zero spare bits.
//
// Errors read "illegal base64 data at input byte N", N the offending offset.
std::string Base64UrlEncode(ByteView data);
Result<Bytes> Base64UrlDecode(std::string_view text);
std::string Base64StdEncode(ByteView data);
Result<Bytes> Base64StdDecode(std::string_view text);
// Appends the encoding to `out`; used by the JSON writer on its hot path.
void AppendBase64Std(std::string& out, ByteView data);

// Lower-case hex; decoding takes either case.
inline constexpr char kHexDigits[] = "0123456789abcdef";
std::string HexEncode(ByteView data);
Result<Bytes> HexDecode(std::string_view text);
// The value of one hex digit, or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kestrune
