#pragma once

#include <cstddef>

#include "lib/base/encoding.h"

namespace kestrune::p2p {

// Appends `bytes` to a push parser's input buffer `buf`, of which the first
// `pos` bytes are consumed. The consumed prefix is dropped when everything
// was read, or when it is large and more than half the buffer, so a long
// stream neither grows the buffer nor shifts it on every call.
inline void AppendInput(Bytes& buf, size_t& pos, ByteView bytes) {
  if (pos > 0 && pos == buf.size()) {
    buf.clear();
    pos = 0;
  } else if (pos > 65536 && pos * 2 > buf.size()) {
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
    pos = 0;
  }
  buf.insert(buf.end(), bytes.begin(), bytes.end());
}

}  // namespace kestrune::p2p
