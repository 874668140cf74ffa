#pragma once

// Low-level JSON text primitives shared by the record codec, the generic value
// encoder and the frame writer. Everything here appends to a std::string and
// never fails: inputs that cannot be written as they are (invalid UTF-8) are
// repaired the one way the wire format allows.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/encoding.h"
#include "lib/base/utf8.h"

namespace kestrune::json {

// Appends `s` as a quoted JSON string:
//   - `"` and `\` as \" and \\; U+0008, U+0009, U+000A, U+000C, U+000D as
//     \b \t \n \f \r; other bytes below 0x20 as \u00xx (lower-case hex);
//   - `<`, `>`, `&` as \u003c \u003e \u0026 and U+2028, U+2029 as \u2028,
//     \u2029, so the text can be embedded in HTML and JavaScript unchanged;
//   - every byte that is not part of a well-formed UTF-8 sequence as U+FFFD
//     (EF BF BD), one replacement per byte;
//   - everything else, `/` and DEL included, as raw bytes.
void AppendString(std::string& out, std::string_view s);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

// Standard base64 with padding (RFC 4648 section 4), quoted. (Decoding is
// Base64StdDecode of lib/base.)
void AppendQuotedBase64(std::string& out, ByteView data);

// A binary64 number in its shortest round-trip form: plain notation for zero
// and for magnitudes in [1e-6, 1e21), otherwise d[.ddd]e±x ("1e+21",
// "1.5e-7"); negative zero as "-0". `v` must be finite.
void AppendNumber(std::string& out, double v);

}  // namespace kestrune::json
