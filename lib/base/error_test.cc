/*
 * Checks that an error is recognised by the address of its ErrorId, however often it is wrapped.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

constexpr ErrorId kErrA{"not_found"};
constexpr ErrorId kErrB{"not_found"};  // same text, different identity

Result<int> Fails() { return kErrA; }

TEST(Error, IdentitySurvivesWrappingAndTextAccumulates) {
  Error e = Error(kErrA).Wrap("lookup").Wrap("open db");
  EXPECT_TRUE(e.Is(kErrA));
  EXPECT_FALSE(e.Is(kErrB));
  EXPECT_EQ(e.Text(), "open db: lookup: not_found");

  Error plain = Error::Msg("disk full");
  EXPECT_EQ(plain.Id(), nullptr);
  EXPECT_FALSE(plain.Is(kErrA));

  auto r = Fails();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == kErrA);
  // value() on a failed Result ends in throw_exception_from_error, so the caller sees a
  // std::runtime_error.
  EXPECT_THROW((void)r.value(), std::runtime_error);
}

}  // namespace
}  // namespace kestrune
