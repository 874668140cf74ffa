#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// Standard base64 a slice at a time, for texts too large to copy: the
// characters needed for `size` bytes, and the encoding written to `out`
// (which must have that room); returns the characters written.
size_t Base64StdEncodedSize(size_t size, bool pad);
size_t Base64StdEncodeTo(char* out, ByteView data, bool pad);
// Whether `text`, which must decode as standard base64 (padded or not), is
// exactly what the encoder writes for its bytes (with or without padding):
// no line breaks and zero spare bits in its last character. Such text can
// be copied where an encoding of the same bytes is wanted.
bool Base64StdIsCanonical(std::string_view text);
// Whether `text` is exactly what Base64StdEncode writes for some bytes:
// padded, only alphabet characters, zero spare bits. Checks without decoding.
bool Base64StdIsEncoderOutput(std::string_view text);
// Decodes standard base64, padded (the rules of Base64StdDecode) or
// unpadded ("=" refused), handing the bytes to `sink` in runs of at most
// 48 KiB, every run but the last a multiple of three bytes long (so their
// encodings concatenate to the encoding of the whole). Returns the decoded
// length; on an error the runs already handed over are a prefix of the data.
template <class Sink>
Result<size_t> Base64StdDecodeEach(std::string_view text, bool padded, Sink&& sink);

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

namespace base64_detail {
// A type-erased sink, so the decoder lives in the .cc file.
struct SinkRef {
  void* obj;
  void (*call)(void*, ByteView);
};
Result<size_t> StdDecodeEach(std::string_view text, bool padded, SinkRef sink);
}  // namespace base64_detail

template <class Sink>
Result<size_t> Base64StdDecodeEach(std::string_view text, bool padded, Sink&& sink) {
  using S = std::remove_reference_t<Sink>;
  base64_detail::SinkRef ref{const_cast<void*>(static_cast<const void*>(&sink)),
                             [](void* o, ByteView run) { (*static_cast<S*>(o))(run); }};
  return base64_detail::StdDecodeEach(text, padded, ref);
}

}  // namespace kestrune
