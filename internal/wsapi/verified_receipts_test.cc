#include "internal/wsapi/verified_receipts.h"

#include <gtest/gtest.h>

namespace kestrune::wsapi {
namespace {

// Only a byte-identical receipt counts as verified; the oldest entry goes
// first; entries are digests, so even megabyte-long fields cost an entry of
// fixed size.
TEST(VerifiedReceiptsTest, ExactReceiptsOnlyOldestOutFirst) {
  VerifiedReceipts cache(2);
  const Bytes sig(64, 7);
  cache.Add("R", "S", 5, sig);
  EXPECT_TRUE(cache.Contains("R", "S", 5, sig));
  struct Case {
    const char* name;
    std::string receiver, sender;
    int64_t issued_at;
    Bytes sig;
  } others[] = {
      {"receiver", "R2", "S", 5, sig},
      {"sender", "R", "S2", 5, sig},
      {"time", "R", "S", 6, sig},
      {"signature", "R", "S", 5, Bytes(64, 8)},
      {"field boundary moved", "RS", "", 5, sig},
  };
  for (const auto& c : others) EXPECT_FALSE(cache.Contains(c.receiver, c.sender, c.issued_at, c.sig)) << c.name;

  const std::string huge(1 << 20, 'k');
  cache.Add(huge, huge, 1, Bytes(1 << 20, 1));
  EXPECT_TRUE(cache.Contains(huge, huge, 1, Bytes(1 << 20, 1)));
  cache.Add("R3", "S", 5, sig);
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_FALSE(cache.Contains("R", "S", 5, sig)) << "the oldest entry leaves first";
}

}  // namespace
}  // namespace kestrune::wsapi
