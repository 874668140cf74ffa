/*
 * Checks how the ring splits text into lines and which lines it drops when full.
 */
#include "internal/logbuf/ring.h"

#include <gtest/gtest.h>

namespace kestrune::logbuf {
namespace {

TEST(Ring, SplitsAtNewlinesAndDropsEmptyPieces) {
  Ring ring(10);
  EXPECT_EQ(ring.Write("a\n\nb\nc"), 6u);
  // "c" was stored by the write before, so this newline only yields an empty piece.
  EXPECT_EQ(ring.Write("\n"), 1u);
  EXPECT_EQ(ring.Write(""), 0u);
  EXPECT_EQ(ring.Lines(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Ring, KeepsTheNewestCapacityLines) {
  Ring ring(1000);
  for (int i = 0; i < 1001; ++i) ring.Write("line " + std::to_string(i) + "\n");
  auto lines = ring.Lines();
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 1000");

  Ring small(2);
  small.Write("x\ny\nz\n");  // one write larger than the capacity
  EXPECT_EQ(small.Lines(), (std::vector<std::string>{"y", "z"}));
}

}  // namespace
}  // namespace kestrune::logbuf
