#include "lib/base/encoding.h"

#include <array>

#include <fmt/format.h>

namespace kestrune {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<uint8_t, 256> MakeDecodeMap(const char* alphabet) {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xff;
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr auto kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr auto kUrlDecode = MakeDecodeMap(kUrlAlphabet);

Error Corrupt(size_t offset) {
  return Error::Msg(fmt::format("illegal base64 data at input byte {}", offset));
}

void Encode(std::string& out, ByteView in, const char* alphabet, bool pad) {
  size_t i = 0;
  const size_t n = in.size();
  out.reserve(out.size() + (n + 2) / 3 * 4);
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = n - i;
  if (rest == 0) return;
  uint32_t v = uint32_t{in[i]} << 16;
  if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
  out.push_back(alphabet[(v >> 18) & 63]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) {
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  } else if (pad) {
    out.append("==");
  }
}

bool IsNewline(char c) { return c == '\r' || c == '\n'; }

// Decodes one quantum of up to four characters starting at `si`, following
// RFC 4648 with line breaks skipped. Returns the number of bytes written to
// `dst` (0..3) and advances `si`; `done` is set once the input is exhausted
// or padding ended it.
Result<size_t> DecodeQuantum(std::string_view src, size_t& si, uint8_t* dst, const std::array<uint8_t, 256>& map,
                             bool padded, bool& done) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  size_t dlen = 4;
  for (size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) {
        done = true;
        return size_t{0};
      }
      if (j == 1 || padded) return Corrupt(si - j);
      dlen = j;
      done = true;
      break;
    }
    const char in = src[si];
    ++si;
    const uint8_t out = map[static_cast<uint8_t>(in)];
    if (out != 0xff) {
      dbuf[j] = out;
      continue;
    }
    if (IsNewline(in)) {
      --j;
      continue;
    }
    if (!padded || in != '=') return Corrupt(si - 1);
    // Padding: only valid after two or three data characters.
    if (j == 0 || j == 1) return Corrupt(si - 1);
    if (j == 2) {
      // "==" expected; the first "=" is consumed already.
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si == src.size()) return Corrupt(src.size());
      if (src[si] != '=') return Corrupt(si - 1);
      ++si;
    }
    while (si < src.size() && IsNewline(src[si])) ++si;
    if (si < src.size()) return Corrupt(si);  // trailing garbage after padding
    dlen = j;
    done = true;
    break;
  }
  const uint32_t val = (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
  const uint8_t b0 = static_cast<uint8_t>(val >> 16), b1 = static_cast<uint8_t>(val >> 8),
                b2 = static_cast<uint8_t>(val);
  switch (dlen) {
    case 4:
      dst[0] = b0;
      dst[1] = b1;
      dst[2] = b2;
      return size_t{3};
    case 3:
      dst[0] = b0;
      dst[1] = b1;
      return size_t{2};
    case 2:
      dst[0] = b0;
      return size_t{1};
    default:
      return size_t{0};
  }
}

Result<Bytes> Decode(std::string_view src, const std::array<uint8_t, 256>& map, bool padded) {
  Bytes out;
  out.resize(src.size() / 4 * 3 + 3);
  size_t si = 0;
  size_t n = 0;
  bool done = false;
  while (!done) {
    auto r = DecodeQuantum(src, si, out.data() + n, map, padded, done);
    if (!r) return r.error();
    n += *r;
  }
  out.resize(n);
  return out;
}

}  // namespace

std::string Base64UrlEncode(ByteView data) {
  std::string out;
  Encode(out, data, kUrlAlphabet, false);
  return out;
}

Result<Bytes> Base64UrlDecode(std::string_view text) { return Decode(text, kUrlDecode, false); }

std::string Base64StdEncode(ByteView data) {
  std::string out;
  Encode(out, data, kStdAlphabet, true);
  return out;
}

void AppendBase64Std(std::string& out, ByteView data) { Encode(out, data, kStdAlphabet, true); }

Result<Bytes> Base64StdDecode(std::string_view text) { return Decode(text, kStdDecode, true); }

std::string HexEncode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    if (hi < 0) return Error::Msg(fmt::format("invalid hex byte at offset {}", i));
    const int lo = nibble(text[i + 1]);
    if (lo < 0) return Error::Msg(fmt::format("invalid hex byte at offset {}", i + 1));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (i < text.size()) {
    if (nibble(text[i]) < 0) return Error::Msg(fmt::format("invalid hex byte at offset {}", i));
    return Error::Msg("odd length hex string");
  }
  return out;
}

}  // namespace kestrune
