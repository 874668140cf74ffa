#include "internal/wsapi/text_as_binary.h"

#include <algorithm>

namespace kestrune::wsapi {

// Frame header (RFC 6455 section 5.2): byte 0 is FIN, RSV1-3 and the opcode;
// byte 1 is MASK and a 7-bit length, where 126 and 127 announce a 16- and a
// 64-bit big-endian length after it; then the 4-byte masking key when MASK
// is set; then the payload.
void TextAsBinaryScanner::Scan(uint8_t* data, size_t size) {
  constexpr uint8_t kOpcodeMask = 0x0f, kText = 0x1, kBinary = 0x2;
  size_t i = 0;
  while (i < size) {
    if (payload_left_ > 0) {
      const uint64_t skip = std::min<uint64_t>(payload_left_, size - i);
      payload_left_ -= skip;
      i += static_cast<size_t>(skip);
      continue;
    }
    if (header_len_ == 0 && (data[i] & kOpcodeMask) == kText) {
      data[i] = static_cast<uint8_t>((data[i] & ~kOpcodeMask) | kBinary);
    }
    header_[header_len_++] = data[i++];
    if (header_len_ < 2) continue;
    const uint8_t len7 = header_[1] & 0x7f;
    const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const size_t need = 2 + ext + ((header_[1] & 0x80) ? 4 : 0);
    if (header_len_ < need) continue;
    uint64_t len = len7;
    if (ext > 0) {
      len = 0;
      for (size_t k = 0; k < ext; ++k) len = (len << 8) | header_[2 + k];
    }
    payload_left_ = len;
    header_len_ = 0;
  }
}

}  // namespace kestrune::wsapi
