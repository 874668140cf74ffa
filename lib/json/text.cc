/*
 * Writes strings, integers, doubles and bytes as JSON text at the end of the caller's buffer,
 * leaving what is already there alone. A string is copied in runs: the scan finds the next byte
 * that needs a decision, and the loop settles that one before scanning on. A double takes its
 * digits from std::to_chars, and the code here then picks plain or exponent notation. No state
 * survives a call.
 */
#include "lib/json/text.h"

#include "lib/json/scan.h"

#include <charconv>
#include <cmath>

namespace kestrune::json {
namespace {

// Four hex digits hold one UTF-16 unit, so `cp` must be at most 0xFFFF; the callers pass ASCII
// bytes and U+2028 or U+2029.
void AppendUnicodeEscape(std::string& out, unsigned cp) {
  const char buf[6] = {'\\', 'u', kHexDigits[(cp >> 12) & 15], kHexDigits[(cp >> 8) & 15],
                       kHexDigits[(cp >> 4) & 15], kHexDigits[cp & 15]};
  out.append(buf, 6);
}

}  // namespace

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
    // Stepping over one byte, not the whole bad sequence, lets the next byte be judged afresh.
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
  // Fits the longest value, 20 characters for INT64_MIN, so to_chars cannot run out of room.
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
  out.push_back('"');
  AppendBase64Std(out, data);
  out.push_back('"');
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
  // 1.5e-07 leaves digits "15", nd 2 and exp -7; the point is implied after the first digit.
  for (size_t k = 0; k < epos; ++k)
    if (sci[k] != '.') digits[nd++] = sci[k];
  int exp = 0;
  // from_chars takes a minus sign but no plus, so a '+' is stepped over.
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
    // 1.5e-6 has exp -6: five zeros after the point, then 15, giving 0.0000015.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  // Digits before the point: 1e20 has int_len 21 and is padded with 20 zeros, while 2.25 has
  // int_len 1 and splits into 2 and 25.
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
