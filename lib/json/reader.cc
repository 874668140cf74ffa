/*
 * Moves one cursor, p_, over the JSON text and checks the grammar as it goes, handing back views,
 * decoded strings or plain success. ScanString and ScanNumber only validate and advance;
 * ReadRawString, ReadNumber and the skipping methods build on them by noting where a token began.
 * Errors meet in Fail, which takes the offset from p_, so the escape code first moves p_ onto the
 * offending byte. ReadStringView and Skip go over the same text a second time only when escapes or
 * whitespace call for a rewritten copy.
 */
#include "lib/json/reader.h"

#include <cstdint>

#include <fmt/format.h>

#include "lib/json/scan.h"
#include "lib/json/text.h"

namespace kestrune::json {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool Reader::Fail(std::string_view what) {
  if (error_.empty()) error_ = fmt::format("json: {} at offset {}", what, offset());
  return false;
}

// Truncated input is told from a bad byte by p_ alone, which is why cut-off escapes set p_ to end_
// before calling this.
bool Reader::SyntaxError() {
  if (p_ >= end_) {
    if (error_.empty()) error_ = "json: unexpected end of JSON input";
    return false;
  }
  const auto c = static_cast<uint8_t>(*p_);
  if (c >= 0x20 && c < 0x7f) return Fail(fmt::format("invalid character '{}'", static_cast<char>(c)));
  return Fail(fmt::format("invalid byte 0x{:02x}", c));
}

bool Reader::TypeMismatch(std::string_view expected, std::string_view field) {
  if (field.empty()) return Fail(fmt::format("value is not {}", expected));
  return Fail(fmt::format("field \"{}\" is not {}", field, expected));
}

bool Reader::Enter(char c) {
  if (!TryConsume(c)) return SyntaxError();
  // Ten thousand open containers pass and the next one fails. The caller must pair each successful
  // Enter with Leave, or siblings would add up as if nested.
  if (++depth_ > kMaxDepth) return Fail("exceeded max depth");
  return true;
}

bool Reader::ScanString(bool& escaped) {
  ++p_;  // opening quote
  escaped = false;
  for (;;) {
    // Bytes of 0x80 and above do not stop this scan, so malformed UTF-8 passes here and is
    // replaced only when ReadString decodes the text.
    p_ = scan::FindStop<scan::kControls>(p_, end_);
    if (p_ >= end_) return SyntaxError();
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\') return Fail("control character in string");
    escaped = true;
    if (end_ - p_ < 2) {
      p_ = end_;
      return SyntaxError();
    }
    switch (p_[1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        p_ += 2;
        break;
      case 'u':
        if (end_ - p_ < 6) {
          p_ = end_;
          return SyntaxError();
        }
        for (int k = 2; k < 6; ++k) {
          if (HexDigitValue(p_[k]) < 0) {
            p_ += k;
            return SyntaxError();
          }
        }
        p_ += 6;
        break;
      default:
        ++p_;
        return Fail("invalid escape in string");
    }
  }
}

bool Reader::ReadRawString(std::string_view& raw, bool& escaped) {
  if (Peek() != '"') return SyntaxError();
  const char* start = p_ + 1;
  if (!ScanString(escaped)) return false;
  // ScanString leaves p_ past the closing quote, hence the extra 1: for "ab" at offset 0, start is
  // 1 and p_ is 4, giving length 2.
  raw = std::string_view(start, static_cast<size_t>(p_ - 1 - start));
  return true;
}

bool Reader::ReadStringView(std::string_view& key, std::string& scratch) {
  bool escaped;
  if (!ReadRawString(key, escaped)) return false;
  // This view points into the input and stays valid only as long as that text does.
  if (!escaped) return true;
  // Rare: re-read with decoding.
  p_ = key.data() - 1;
  // ReadString appends, so leftovers from an earlier name must go first. The returned key then
  // views scratch and is lost once scratch changes.
  scratch.clear();
  if (!ReadString(scratch)) return false;
  key = scratch;
  return true;
}

bool Reader::ReadEscape(std::string& out) {
  // p_ is at the backslash; ScanString-equivalent validation happens here.
  if (end_ - p_ < 2) {
    p_ = end_;
    return SyntaxError();
  }
  const char e = p_[1];
  switch (e) {
    case '"': out.push_back('"'); p_ += 2; return true;
    case '\\': out.push_back('\\'); p_ += 2; return true;
    case '/': out.push_back('/'); p_ += 2; return true;
    case 'b': out.push_back('\b'); p_ += 2; return true;
    case 'f': out.push_back('\f'); p_ += 2; return true;
    case 'n': out.push_back('\n'); p_ += 2; return true;
    case 'r': out.push_back('\r'); p_ += 2; return true;
    case 't': out.push_back('\t'); p_ += 2; return true;
    case 'u': break;
    default:
      ++p_;
      return Fail("invalid escape in string");
  }
  // Returns how many leading digits were valid, with 4 meaning success, so the caller can move p_
  // to the exact digit that failed.
  auto hex4 = [&](const char* q, char32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = HexDigitValue(q[k]);
      if (h < 0) return k;
      v = (v << 4) | static_cast<char32_t>(h);
    }
    return 4;
  };
  if (end_ - p_ < 6) {
    p_ = end_;
    return SyntaxError();
  }
  char32_t cp;
  if (const int k = hex4(p_ + 2, cp); k != 4) {
    p_ += 2 + k;
    return SyntaxError();
  }
  p_ += 6;
  if (cp >= 0xD800 && cp < 0xE000) {
    // A high surrogate joins a directly following escaped low surrogate;
    // anything else leaves a lone surrogate, written as U+FFFD, and the next
    // escape is read on its own.
    char32_t lo;
    // The length test must come before the reads of p_[0] and p_[1]. If the second escape does not
    // fit, p_ stays in front of it and ReadString meets it next, reporting any bad digit there.
    if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && hex4(p_ + 2, lo) == 4 && lo >= 0xDC00 &&
        lo < 0xE000) {
      p_ += 6;
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    } else {
      cp = 0xFFFD;
    }
  }
  AppendUtf8(out, cp);
  return true;
}

bool Reader::ReadString(std::string& out) {
  if (Peek() != '"') return SyntaxError();
  ++p_;
  for (;;) {
    // Stops at non-ASCII bytes too, unlike ScanString, because those must be checked before they
    // are copied. Plain ASCII runs are appended in one piece.
    const char* stop = scan::FindStop<scan::kControls | scan::kNonAscii>(p_, end_);
    out.append(p_, stop);
    p_ = stop;
    if (p_ >= end_) return SyntaxError();
    const auto c = static_cast<uint8_t>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!ReadEscape(out)) return false;
      continue;
    }
    if (c < 0x20) return Fail("control character in string");
    char32_t cp;
    const std::string_view rest(p_, static_cast<size_t>(end_ - p_));
    // A length of 0 marks a malformed sequence. Only one byte is then passed over, so decoding
    // resumes at the very next byte.
    if (const size_t len = DecodeUtf8(rest, 0, cp)) {
      out.append(p_, len);
      p_ += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++p_;
    }
  }
}

bool Reader::ScanNumber(bool& integral) {
  integral = true;
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ >= end_) return SyntaxError();
  // A leading zero ends the integer part. For 01 the scan succeeds after the 0 and leaves the 1
  // for the caller, which finds no comma or closing bracket and fails.
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  } else {
    return SyntaxError();
  }
  if (p_ < end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return SyntaxError();
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return SyntaxError();
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  return true;
}

bool Reader::ReadNumber(std::string_view& text, bool& integral) {
  SkipWs();
  const char* start = p_;
  if (!ScanNumber(integral)) return false;
  text = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Reader::ReadLiteral(std::string_view word) {
  SkipWs();
  for (char c : word) {
    if (p_ >= end_ || *p_ != c) return SyntaxError();
    ++p_;
  }
  return true;
}

bool Reader::Skip(std::string* compact) {
  if (compact == nullptr) return SkipValue(nullptr);
  // Moves past leading whitespace before saw_ws_ is cleared, so only whitespace inside the value
  // forces the second pass. Spaces within strings do not count, since ScanString does not go
  // through SkipWs.
  Peek();
  const char* start = p_;
  saw_ws_ = false;
  if (!SkipValue(nullptr)) return false;
  if (!saw_ws_) {
    // Already compact (the usual case for machine-written JSON): one copy.
    compact->append(start, p_);
    return true;
  }
  // The first pass has already validated the value, so compact is not touched when the input is
  // bad.
  p_ = start;
  return SkipValue(compact);
}

bool Reader::SkipView(std::string_view& raw) {
  Peek();
  const char* start = p_;
  if (!SkipValue(nullptr)) return false;
  raw = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Reader::SkipValue(std::string* compact) {
  // Iterative, so hostile nesting costs heap (one byte per level), not stack.
  std::string open;
  auto emit = [&](const char* from, const char* to) {
    if (compact) compact->append(from, to);
  };
  enum { kValue, kKey, kAfter } state = kValue;
  for (;;) {
    switch (state) {
      case kValue: {
        const char c = Peek();
        const char* start = p_;
        bool flag;
        if (c == '{' || c == '[') {
          // Adds the containers opened through Enter to those tracked here, so both share one
          // limit: with depth_ at 1, 9999 more may be opened.
          if (depth_ + static_cast<int>(open.size()) >= kMaxDepth) return Fail("exceeded max depth");
          open.push_back(c);
          ++p_;
          emit(start, p_);
          const char close = c == '{' ? '}' : ']';
          // An empty container is closed here and nowhere else. After a comma the state goes
          // straight to a value or key, so [1,] fails at the bracket.
          if (Peek() == close) {
            emit(p_, p_ + 1);
            ++p_;
            open.pop_back();
            state = kAfter;
          } else {
            state = c == '{' ? kKey : kValue;
          }
          break;
        }
        if (c == '"') {
          if (!ScanString(flag)) return false;
        } else if (c == 't') {
          if (!ReadLiteral("true")) return false;
        } else if (c == 'f') {
          if (!ReadLiteral("false")) return false;
        } else if (c == 'n') {
          if (!ReadLiteral("null")) return false;
        } else if (c == '-' || IsDigit(c)) {
          if (!ScanNumber(flag)) return false;
        } else {
          // Peek gives '\0' at the end of the text, which also arrives here; SyntaxError then
          // reports truncation rather than a bad character.
          return SyntaxError();
        }
        emit(start, p_);
        state = kAfter;
        break;
      }
      case kKey: {
        if (Peek() != '"') return SyntaxError();
        const char* start = p_;
        bool escaped;
        if (!ScanString(escaped)) return false;
        emit(start, p_);
        if (!Expect(':')) return false;
        if (compact) compact->push_back(':');
        state = kValue;
        break;
      }
      case kAfter: {
        // Returns before Peek, so whitespace after the value stays unread: it neither sets saw_ws_
        // nor ends up in the view SkipView returns.
        if (open.empty()) return true;
        const char c = Peek();
        if (c == ',') {
          ++p_;
          if (compact) compact->push_back(',');
          state = open.back() == '{' ? kKey : kValue;
        } else if (c == (open.back() == '{' ? '}' : ']')) {
          ++p_;
          if (compact) compact->push_back(c);
          // The state stays kAfter, since a closed container is itself a finished value in the one
          // around it.
          open.pop_back();
        } else {
          return SyntaxError();
        }
        break;
      }
    }
  }
}

}  // namespace kestrune::json
