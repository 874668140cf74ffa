#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::logbuf {

// Ring keeps the newest `capacity` log lines for the admin API.
class Ring {
 public:
  explicit Ring(size_t capacity) : capacity_(capacity) {}

  // Splits `data` at every newline; each non-empty piece becomes one line.
  // Never fails; returns data.size().
  size_t Write(std::string_view data);

  // A copy of the retained lines, oldest first.
  std::vector<std::string> Lines() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

}  // namespace kestrune::logbuf
