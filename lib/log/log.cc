#include "lib/log/log.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace kestrune::log {
namespace {

struct State {
  std::mutex mu;
  Writer primary;
  std::vector<Writer> extra;
};

State& GetState() {
  static State* state = new State();  // never destroyed: threads may log during exit
  return *state;
}

void WriteStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Decodes one UTF-8 sequence; returns the code point and its length, or
// length 0 for an invalid sequence.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if ((cp & 0xFFFE) == 0xFFFE) return false;        // non-characters
  return true;
}

}  // namespace

std::string FormatLine(std::string_view message) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Line(std::string_view message) {
  const std::string line = FormatLine(message);
  State& st = GetState();
  std::lock_guard lock(st.mu);
  if (st.primary) {
    st.primary(line);
  } else {
    WriteStderr(line);
  }
  for (auto& w : st.extra) w(line);
}

void AddWriter(Writer writer) {
  State& st = GetState();
  std::lock_guard lock(st.mu);
  st.extra.push_back(std::move(writer));
}

void SetPrimaryWriter(Writer writer) {
  State& st = GetState();
  std::lock_guard lock(st.mu);
  st.primary = std::move(writer);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [cp, len] = DecodeRune(s);
    if (len == 0) {
      out.append(fmt::format("\\x{:02x}", static_cast<uint8_t>(s[0])));
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      default:
        if (IsPrintable(cp)) {
          out.append(s.substr(0, len));
        } else if (cp < 0x80) {
          out.append(fmt::format("\\x{:02x}", static_cast<unsigned>(cp)));
        } else if (cp < 0x10000) {
          out.append(fmt::format("\\u{:04x}", static_cast<unsigned>(cp)));
        } else {
          out.append(fmt::format("\\U{:08x}", static_cast<unsigned>(cp)));
        }
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace kestrune::log
