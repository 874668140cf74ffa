/*
 * Checks the bit count on digests of several lengths, including one that is all zeros.
 */
#include "internal/crypto/digest.h"

#include <gtest/gtest.h>

namespace kestrune::crypto {
namespace {

// For 00 00 3f ff the count is 8 + 8 + 2, since 0x3f is 00111111; the final 0xff is not reached.
TEST(LeadingZeroBits, Table) {
  struct Case {
    Bytes digest;
    int want;
  } cases[] = {
      {Bytes(32, 0), 256},
      {Bytes{0x80, 0}, 0},
      {Bytes{0x00, 0x00, 0x3f, 0xff}, 18},
      {Bytes{0x00, 0x00, 0x40}, 17},
      {Bytes{0x00, 0x01}, 15},
  };
  for (const auto& c : cases) EXPECT_EQ(LeadingZeroBits(c.digest), c.want);
}

}  // namespace
}  // namespace kestrune::crypto
