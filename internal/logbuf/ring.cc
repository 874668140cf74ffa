/*
 * Splits written text into lines and drops the oldest beyond the capacity, with one mutex guarding
 * both writing and reading.
 */
#include "internal/logbuf/ring.h"

namespace kestrune::logbuf {

size_t Ring::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  std::string_view rest = data;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    if (!piece.empty()) lines_.emplace_back(piece);
    // Text after the last newline is already a full line; a later Write does not extend it.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  while (lines_.size() > capacity_) lines_.pop_front();
  return data.size();
}

std::vector<std::string> Ring::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace kestrune::logbuf
