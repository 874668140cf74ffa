/*
 * Adds eight for each leading zero byte, then counts down from the top bit of the first non-zero
 * byte and stops there.
 */
#include "internal/crypto/digest.h"

namespace kestrune::crypto {

int LeadingZeroBits(ByteView digest) {
  int bits = 0;
  for (uint8_t b : digest) {
    if (b == 0) {
      bits += 8;
      continue;
    }
    // b is non-zero here, so the mask meets a set bit before it runs out.
    for (int mask = 0x80; (b & mask) == 0; mask >>= 1) ++bits;
    break;
  }
  return bits;
}

}  // namespace kestrune::crypto
