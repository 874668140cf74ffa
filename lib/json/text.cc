#include "lib/json/text.h"

#include "lib/json/scan.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrune::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 15], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15], kHex[cp & 15]};
  out.append(buf, 6);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits, stored so that a little-endian
// 16-bit store writes them in order.
constexpr std::array<uint16_t, 4096> MakePairTable() {
  std::array<uint16_t, 4096> t{};
  for (int v = 0; v < 4096; ++v) {
    t[v] = static_cast<uint16_t>(static_cast<uint8_t>(kB64[v >> 6]) | (static_cast<uint8_t>(kB64[v & 63]) << 8));
  }
  return t;
}
constexpr auto kPairs = MakePairTable();

inline uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

constexpr uint32_t kBad = 0x01000000;
// Four tables with each sextet already shifted into place, so one quantum is
// four loads and three ORs; an invalid character sets bit 24.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeDecodeTables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (auto& row : t)
    for (auto& v : row) v = kBad;
  for (uint32_t i = 0; i < 64; ++i) {
    const auto c = static_cast<uint8_t>(kB64[i]);
    t[0][c] = i << 18;
    t[1][c] = i << 12;
    t[2][c] = i << 6;
    t[3][c] = i;
  }
  return t;
}
constexpr auto kDec = MakeDecodeTables();

}  // namespace

size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  const size_t n = s.size();
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    if (i + k >= n) return false;
    const auto b = static_cast<uint8_t>(s[i + k]);
    return b >= lo && b <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (char32_t(b0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 excludes overlong forms, ED excludes the UTF-16 surrogates.
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    cp = (char32_t(b0 & 0x07) << 18) | (char32_t(s[i + 1] & 0x3F) << 12) | (char32_t(s[i + 2] & 0x3F) << 6) |
         (s[i + 3] & 0x3F);
    return 4;
  }
  return 0;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

void AppendString(std::string& out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    const auto j = static_cast<size_t>(
        scan::FindStop<scan::kControls | scan::kNonAscii | scan::kHtml>(p + i, p + n) - p);
    out.append(p + i, j - i);
    i = j;
    if (i == n) break;
    const auto c = static_cast<uint8_t>(p[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: AppendUnicodeEscape(out, c); break;  // other controls, < > &
      }
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = DecodeUtf8(s, i, cp);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(out, cp);
      i += len;
    } else {
      out.append(p + i, len);
      i += len;
    }
  }
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendQuotedBase64(std::string& out, ByteView data) {
  const size_t n = data.size();
  const size_t start = out.size();
  out.resize(start + 2 + (n + 2) / 3 * 4);
  char* d = out.data() + start;
  *d++ = '"';
  const uint8_t* s = data.data();
  size_t i = 0;
  // Six input bytes per step through an 8-byte load (hence i + 8 <= n).
  for (; i + 8 <= n; i += 6, d += 8) {
    const uint64_t x = LoadBE64(s + i);
    const uint64_t out = uint64_t{kPairs[(x >> 52) & 0xfff]} | (uint64_t{kPairs[(x >> 40) & 0xfff]} << 16) |
                         (uint64_t{kPairs[(x >> 28) & 0xfff]} << 32) | (uint64_t{kPairs[(x >> 16) & 0xfff]} << 48);
    std::memcpy(d, &out, 8);
  }
  for (; i + 3 <= n; i += 3, d += 4) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    const uint32_t out = uint32_t{kPairs[v >> 12]} | (uint32_t{kPairs[v & 0xfff]} << 16);
    std::memcpy(d, &out, 4);
  }
  if (const size_t rest = n - i) {
    uint32_t v = uint32_t{s[i]} << 16;
    if (rest == 2) v |= uint32_t{s[i + 1]} << 8;
    d[0] = kB64[v >> 18];
    d[1] = kB64[(v >> 12) & 63];
    d[2] = rest == 2 ? kB64[(v >> 6) & 63] : '=';
    d[3] = '=';
    d += 4;
  }
  *d = '"';
}

bool DecodeBase64Std(std::string_view text, Bytes& out, std::string* error) {
  const size_t n = text.size();
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  if (n % 4 == 0) {
    // Two spare bytes let the two-quantum step store 8 bytes at once.
    out.resize(n / 4 * 3 + 2);
    uint8_t* d = out.data();
    size_t i = 0;
    bool clean = true;
    // All quanta but the last, which may carry padding.
    for (; i + 8 < n; i += 8, d += 6) {
      const uint32_t a = kDec[0][s[i]] | kDec[1][s[i + 1]] | kDec[2][s[i + 2]] | kDec[3][s[i + 3]];
      const uint32_t b = kDec[0][s[i + 4]] | kDec[1][s[i + 5]] | kDec[2][s[i + 6]] | kDec[3][s[i + 7]];
      if ((a | b) & kBad) {
        clean = false;
        break;
      }
      const uint64_t w = __builtin_bswap64((uint64_t{a} << 40) | (uint64_t{b} << 16));
      std::memcpy(d, &w, 8);
    }
    for (; clean && i + 4 < n; i += 4, d += 3) {
      const uint32_t v = kDec[0][s[i]] | kDec[1][s[i + 1]] | kDec[2][s[i + 2]] | kDec[3][s[i + 3]];
      if (v & kBad) {
        clean = false;
        break;
      }
      d[0] = static_cast<uint8_t>(v >> 16);
      d[1] = static_cast<uint8_t>(v >> 8);
      d[2] = static_cast<uint8_t>(v);
    }
    if (clean && n != 0) {
      const bool pad2 = s[i + 2] == '=' && s[i + 3] == '=';
      const bool pad1 = !pad2 && s[i + 3] == '=';
      const uint32_t v = kDec[0][s[i]] | kDec[1][s[i + 1]] | (pad2 ? 0 : kDec[2][s[i + 2]]) |
                         (pad1 || pad2 ? 0 : kDec[3][s[i + 3]]);
      if (!(v & kBad)) {
        d[0] = static_cast<uint8_t>(v >> 16);
        if (!pad2) d[1] = static_cast<uint8_t>(v >> 8);
        if (!pad1 && !pad2) d[2] = static_cast<uint8_t>(v);
        out.resize(n / 4 * 3 - (pad2 ? 2 : pad1 ? 1 : 0));
        return true;
      }
    } else if (clean) {
      out.clear();  // empty text, empty bytes
      return true;
    }
  }
  auto r = Base64StdDecode(text);
  if (!r) {
    if (error) *error = r.error().Text();
    return false;
  }
  out = std::move(*r);
  return true;
}

void AppendNumber(std::string& out, double v) {
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return;
  }
  // Shortest round-trip digits, split into sign, digits and decimal exponent.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  const size_t epos = sci.find('e');
  char digits[24];
  size_t nd = 0;
  for (size_t k = 0; k < epos; ++k)
    if (sci[k] != '.') digits[nd++] = sci[k];
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);

  if (neg) out.push_back('-');
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    AppendInt(out, exp < 0 ? -exp : exp);
    return;
  }
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  const auto int_len = static_cast<size_t>(exp) + 1;
  if (nd <= int_len) {
    out.append(digits, nd);
    out.append(int_len - nd, '0');
  } else {
    out.append(digits, int_len);
    out.push_back('.');
    out.append(digits + int_len, nd - int_len);
  }
}

}  // namespace kestrune::json
