/*
 * Draws 16 random bytes, overwrites the fixed version and variant bits and prints them as hex.
 */
#include "internal/crypto/uuid.h"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace kestrune::crypto {

std::string NewUuid() {
  std::array<uint8_t, 16> b;
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 group the digits 8-4-4-4-12: 32 digits plus 4 hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace kestrune::crypto
