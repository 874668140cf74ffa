#pragma once

// Text helpers the offer parser and the answer writer share.
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/webrtc/sdp.h"

namespace kestrune::webrtc::sdp_text {

// kErrBadSdp naming the line (1-based; 0: the description as a whole).
inline Error Bad(size_t line, std::string_view what) {
  std::string text(kErrBadSdp.text);
  text.append(": ");
  if (line != 0) text.append("line ").append(std::to_string(line)).append(": ");
  text.append(what);
  return Error::Of(kErrBadSdp, std::move(text));
}

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace kestrune::webrtc::sdp_text
