#include "lib/log/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace kestrune::log {
namespace {

TEST(Log, LinesCarryTheDatePrefixAndReachEveryWriter) {
  std::vector<std::string> primary, extra;
  SetPrimaryWriter([&](std::string_view l) { primary.emplace_back(l); });
  AddWriter([&](std::string_view l) { extra.emplace_back(l); });
  Printf("node signer pubkey: {}", "abc");
  Line("already terminated\n");
  SetPrimaryWriter(nullptr);

  ASSERT_EQ(primary.size(), 2u);
  EXPECT_EQ(primary, extra);
  const std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} node signer pubkey: abc\n$)");
  EXPECT_TRUE(std::regex_match(primary[0], re)) << primary[0];
  EXPECT_EQ(primary[1].substr(20), "already terminated\n");
}

TEST(Log, QuoteEscapesLikeAStringLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"/ip4/1.2.3.4/tcp/x", R"("/ip4/1.2.3.4/tcp/x")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

}  // namespace
}  // namespace kestrune::log
