/*
 * Checks with a hand-driven clock that a nonce is accepted only by the instance that made it,
 * unaltered and before its expiry.
 */
#include "lib/turnserver/nonce.h"

#include <gtest/gtest.h>

namespace kestrune::turnserver {
namespace {

using namespace std::chrono_literals;

TEST(Nonces, OnlyOursAndOnlyWithinTheirLifetime) {
  ManualClock clock;
  auto nonces = Nonces::Create(clock, 600s).value();
  auto other = Nonces::Create(clock, 600s).value();
  const std::string nonce = nonces.New();
  std::string tampered = nonce;
  // Swaps the last digit for another hex digit, so the text still decodes and has to fail on the
  // signature.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"fresh", nonce, true},
      {"another server's", other.New(), false},
      {"tampered", tampered, false},
      {"short", nonce.substr(1), false},
      {"not hex", std::string(nonce.size(), 'z'), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(nonces.Valid(c.text), c.valid) << c.what;
  clock.Advance(599s);
  EXPECT_TRUE(nonces.Valid(nonce));
  // Reaches second 600 exactly, where the nonce is already invalid.
  clock.Advance(1s);
  EXPECT_FALSE(nonces.Valid(nonce));
}

}  // namespace
}  // namespace kestrune::turnserver
