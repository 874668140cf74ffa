#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 as the wire rules and the logger read it (RFC 3629).
namespace kestrune {

// Decodes one UTF-8 sequence at s[i]. Returns its length (1..4) and stores the
// code point, or returns 0 when the byte at s[i] does not begin a well-formed
// sequence (overlong forms, surrogates and values above U+10FFFF included).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp);
// Appends the encoding of `cp` (a scalar value).
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace kestrune
