#include "lib/base/encoding.h"

#include <array>
#include <algorithm>
#include <cstring>
#include <utility>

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

// Two output characters per 12 input bits, stored so that a little-endian
// 16-bit store writes them in order.
using PairTable = std::array<uint16_t, 4096>;
constexpr PairTable MakePairTable(const char* alphabet) {
  PairTable t{};
  for (int v = 0; v < 4096; ++v) {
    t[v] = static_cast<uint16_t>(static_cast<uint8_t>(alphabet[v >> 6]) |
                                 (static_cast<uint8_t>(alphabet[v & 63]) << 8));
  }
  return t;
}
constexpr auto kStdPairs = MakePairTable(kStdAlphabet);
constexpr auto kUrlPairs = MakePairTable(kUrlAlphabet);

inline uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

Error Corrupt(size_t offset) {
  return Error::Msg(fmt::format("illegal base64 data at input byte {}", offset));
}

// Both alphabets, padded or not. JSON byte arrays are encoded on the frame
// writer's hot path, so the bulk goes through table lookups of 12 bits.
size_t EncodedSize(size_t n, bool pad) {
  const size_t rest = n % 3;
  return n / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

void EncodeTo(char* d, ByteView data, const char* alphabet, const PairTable& pairs, bool pad) {
  const size_t n = data.size();
  const size_t rest = n % 3;
  const uint8_t* s = data.data();
  size_t i = 0;
  // Six input bytes per step through an 8-byte load (hence i + 8 <= n).
  for (; i + 8 <= n; i += 6, d += 8) {
    const uint64_t x = LoadBE64(s + i);
    const uint64_t w = uint64_t{pairs[(x >> 52) & 0xfff]} | (uint64_t{pairs[(x >> 40) & 0xfff]} << 16) |
                       (uint64_t{pairs[(x >> 28) & 0xfff]} << 32) | (uint64_t{pairs[(x >> 16) & 0xfff]} << 48);
    std::memcpy(d, &w, 8);
  }
  for (; i + 3 <= n; i += 3, d += 4) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    const uint32_t w = uint32_t{pairs[v >> 12]} | (uint32_t{pairs[v & 0xfff]} << 16);
    std::memcpy(d, &w, 4);
  }
  if (rest == 0) return;
  uint32_t v = uint32_t{s[i]} << 16;
  if (rest == 2) v |= uint32_t{s[i + 1]} << 8;
  *d++ = alphabet[v >> 18];
  *d++ = alphabet[(v >> 12) & 63];
  if (rest == 2) *d++ = alphabet[(v >> 6) & 63];
  if (pad) *d++ = '=';
  if (pad && rest == 1) *d = '=';
}

void Encode(std::string& out, ByteView data, const char* alphabet, const PairTable& pairs, bool pad) {
  const size_t start = out.size();
  out.resize(start + EncodedSize(data.size(), pad));
  EncodeTo(out.data() + start, data, alphabet, pairs, pad);
}

constexpr uint32_t kBad = 0x01000000;
// Four tables with each sextet already shifted into place, so one quantum is
// four loads and three ORs; an invalid character sets bit 24.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeQuantumTables(const char* alphabet) {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (auto& row : t)
    for (auto& v : row) v = kBad;
  for (uint32_t i = 0; i < 64; ++i) {
    const auto c = static_cast<uint8_t>(alphabet[i]);
    t[0][c] = i << 18;
    t[1][c] = i << 12;
    t[2][c] = i << 6;
    t[3][c] = i;
  }
  return t;
}
constexpr auto kStdQuanta = MakeQuantumTables(kStdAlphabet);

// Padded standard base64 as encoders write it (no line breaks, length a
// multiple of four): the common case of JSON byte arrays, decoded eight
// characters per step. False for anything else, which the general decoder
// then reads (and reports on).
bool DecodeCleanStd(std::string_view text, Bytes& out) {
  const auto& q = kStdQuanta;
  const size_t n = text.size();
  if (n % 4 != 0) return false;
  if (n == 0) {
    out.clear();
    return true;
  }
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // Two spare bytes let the two-quantum step store 8 bytes at once.
  out.resize(n / 4 * 3 + 2);
  uint8_t* d = out.data();
  size_t i = 0;
  // All quanta but the last, which may carry padding.
  for (; i + 8 < n; i += 8, d += 6) {
    const uint32_t a = q[0][s[i]] | q[1][s[i + 1]] | q[2][s[i + 2]] | q[3][s[i + 3]];
    const uint32_t b = q[0][s[i + 4]] | q[1][s[i + 5]] | q[2][s[i + 6]] | q[3][s[i + 7]];
    if ((a | b) & kBad) return false;
    const uint64_t w = __builtin_bswap64((uint64_t{a} << 40) | (uint64_t{b} << 16));
    std::memcpy(d, &w, 8);
  }
  for (; i + 4 < n; i += 4, d += 3) {
    const uint32_t v = q[0][s[i]] | q[1][s[i + 1]] | q[2][s[i + 2]] | q[3][s[i + 3]];
    if (v & kBad) return false;
    d[0] = static_cast<uint8_t>(v >> 16);
    d[1] = static_cast<uint8_t>(v >> 8);
    d[2] = static_cast<uint8_t>(v);
  }
  const bool pad2 = s[i + 2] == '=' && s[i + 3] == '=';
  const bool pad1 = !pad2 && s[i + 3] == '=';
  const uint32_t v =
      q[0][s[i]] | q[1][s[i + 1]] | (pad2 ? 0 : q[2][s[i + 2]]) | (pad1 || pad2 ? 0 : q[3][s[i + 3]]);
  if (v & kBad) return false;
  d[0] = static_cast<uint8_t>(v >> 16);
  if (!pad2) d[1] = static_cast<uint8_t>(v >> 8);
  if (!pad1 && !pad2) d[2] = static_cast<uint8_t>(v);
  out.resize(n / 4 * 3 - (pad2 ? 2 : pad1 ? 1 : 0));
  return true;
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
  Encode(out, data, kUrlAlphabet, kUrlPairs, false);
  return out;
}

Result<Bytes> Base64UrlDecode(std::string_view text) { return Decode(text, kUrlDecode, false); }

std::string Base64StdEncode(ByteView data) {
  std::string out;
  Encode(out, data, kStdAlphabet, kStdPairs, true);
  return out;
}

void AppendBase64Std(std::string& out, ByteView data) { Encode(out, data, kStdAlphabet, kStdPairs, true); }

size_t Base64StdEncodedSize(size_t size, bool pad) { return EncodedSize(size, pad); }

size_t Base64StdEncodeTo(char* out, ByteView data, bool pad) {
  EncodeTo(out, data, kStdAlphabet, kStdPairs, pad);
  return EncodedSize(data.size(), pad);
}

bool Base64StdIsCanonical(std::string_view text) {
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos) return false;
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.empty()) return true;
  const uint8_t last = kStdDecode[static_cast<uint8_t>(text.back())];
  switch (text.size() % 4) {
    case 2:
      return (last & 0x0f) == 0;
    case 3:
      return (last & 0x03) == 0;
    case 0:
      return true;
    default:
      return false;
  }
}

bool Base64StdIsEncoderOutput(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  size_t data = text.size();
  if (data != 0 && text[data - 1] == '=') --data;
  if (data != 0 && text[data - 1] == '=' && data % 4 == 3) --data;
  // Range tests without a branch or a table per character, so the compiler
  // can check many characters per instruction.
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t bad = 0;
  for (size_t i = 0; i < data; ++i) {
    const uint8_t c = p[i];
    const uint8_t letter = static_cast<uint8_t>((c | 0x20) - 'a') < 26;  // either case
    const uint8_t digit = static_cast<uint8_t>(c - '0') < 10;
    const uint8_t sign = (c == '+') | (c == '/');
    bad |= (letter | digit | sign) ^ 1;
  }
  if (bad != 0) return false;
  if (data == text.size()) return true;
  const uint8_t last = kStdDecode[static_cast<uint8_t>(text[data - 1])];
  return data % 4 == 2 ? (last & 0x0f) == 0 : (last & 0x03) == 0;
}

namespace base64_detail {

Result<size_t> StdDecodeEach(std::string_view src, bool padded, SinkRef sink) {
  constexpr size_t kRun = 48 * 1024;  // bytes per run, a multiple of three
  std::array<uint8_t, kRun + 8> buf;  // spare room for the 8-byte stores
  size_t total = 0;
  auto flush = [&](size_t n) {
    if (n == 0) return;
    sink.call(sink.obj, ByteView(buf.data(), n));
    total += n;
  };
  size_t si = 0;
  // Without line breaks the text is whole quanta and a tail of at most four
  // characters: the quanta go eight characters per step, the tail (which
  // may carry padding) through the general decoder below.
  // Two memchr scans: find_first_of would test every character on its own.
  const bool breaks = src.find('\n') != std::string_view::npos || src.find('\r') != std::string_view::npos;
  if (!breaks) {
    const size_t n = src.size();
    const size_t body = n - (n % 4 != 0 ? n % 4 : std::min<size_t>(4, n));
    const auto* s = reinterpret_cast<const uint8_t*>(src.data());
    const auto& q = kStdQuanta;
    bool bad = false;
    while (si < body && !bad) {
      const size_t end = std::min(body, si + kRun / 3 * 4);
      uint8_t* d = buf.data();
      size_t i = si;
      for (; i + 8 <= end; i += 8, d += 6) {
        const uint32_t a = q[0][s[i]] | q[1][s[i + 1]] | q[2][s[i + 2]] | q[3][s[i + 3]];
        const uint32_t b = q[0][s[i + 4]] | q[1][s[i + 5]] | q[2][s[i + 6]] | q[3][s[i + 7]];
        if ((a | b) & kBad) break;
        const uint64_t w = __builtin_bswap64((uint64_t{a} << 40) | (uint64_t{b} << 16));
        std::memcpy(d, &w, 8);
      }
      for (; i + 4 <= end; i += 4, d += 3) {
        const uint32_t v = q[0][s[i]] | q[1][s[i + 1]] | q[2][s[i + 2]] | q[3][s[i + 3]];
        if (v & kBad) break;
        d[0] = static_cast<uint8_t>(v >> 16);
        d[1] = static_cast<uint8_t>(v >> 8);
        d[2] = static_cast<uint8_t>(v);
      }
      // A bad character: the run's good quanta go out, and the general
      // decoder takes over there to report the error at its offset.
      bad = i != end;
      flush(static_cast<size_t>(d - buf.data()));
      si = i;
    }
  }
  size_t fill = 0;
  bool done = false;
  while (!done) {
    if (fill + 3 > kRun) flush(std::exchange(fill, 0));
    auto r = DecodeQuantum(src, si, buf.data() + fill, kStdDecode, padded, done);
    if (!r) return r.error();
    fill += *r;
  }
  flush(fill);
  return total;
}

}  // namespace base64_detail

Result<Bytes> Base64StdDecode(std::string_view text) {
  Bytes out;
  if (DecodeCleanStd(text, out)) return out;
  return Decode(text, kStdDecode, true);
}

std::string HexEncode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    if (hi < 0) return Error::Msg(fmt::format("invalid hex byte at offset {}", i));
    const int lo = HexDigitValue(text[i + 1]);
    if (lo < 0) return Error::Msg(fmt::format("invalid hex byte at offset {}", i + 1));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (i < text.size()) {
    if (HexDigitValue(text[i]) < 0) return Error::Msg(fmt::format("invalid hex byte at offset {}", i));
    return Error::Msg("odd length hex string");
  }
  return out;
}

}  // namespace kestrune
