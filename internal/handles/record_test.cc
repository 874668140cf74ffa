#include "internal/handles/record.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/handles/test_pow.h"

namespace kestrune::handles {
namespace {

using testing::NonceWithExactly;

TEST(CheckPOW, HoldsUpToTheDigestsZeroBitsAndNotOneMore) {
  const std::string payload = "alice|AAAA|5";
  // Around byte boundaries, where whole zero bytes and single bits meet.
  for (int bits : {0, 1, 7, 8, 9, 15, 16}) {
    SCOPED_TRACE(bits);
    const Bytes nonce = NonceWithExactly(payload, bits);
    EXPECT_TRUE(CheckPOW(AsBytes(payload), nonce, bits));
    EXPECT_FALSE(CheckPOW(AsBytes(payload), nonce, bits + 1));
  }
  // The nonce follows the payload; hashed the other way round the work is lost.
  const Bytes nonce = NonceWithExactly(payload, 16);
  EXPECT_FALSE(CheckPOW(nonce, AsBytes(payload), 16));
}

}  // namespace
}  // namespace kestrune::handles
