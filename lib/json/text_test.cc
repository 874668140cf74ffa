/*
 * Pins the exact bytes that the JSON text primitives write: string escapes and UTF-8 repair, the
 * switch between plain and exponent notation, and quoted base64. The first two tests are tables of
 * input and expected output, so a new case is one more row.
 */
#include "lib/json/text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kestrune::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(AppendString, EscapesAndRepairs) {
  // The control-byte row gives its length explicitly, since a view made from the bare literal
  // would end at the leading NUL.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},                                     // slash and DEL stay raw
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},          // line/paragraph separators
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},  // valid UTF-8 stays raw
      {"a\xffz", "\"a\xef\xbf\xbdz\""},                           // stray byte
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},               // truncated: one U+FFFD per byte
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},               // overlong '/'
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
      // Long enough to take the 8-byte scan with the special byte late.
      {"abcdefghijklmnop<", R"("abcdefghijklmnop\u003c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.want;
}

TEST(AppendNumber, ShortestFormAndNotationSwitch) {
  // 9007199254740993 is 2^53 + 1, which binary64 cannot hold; the literal rounds to the even
  // neighbour ending in 2 before AppendNumber sees it.
  struct Case {
    double in;
    std::string_view want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {1000, "1000"},
      {1700000000123.0, "1700000000123"},
      {9007199254740993.0, "9007199254740992"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    // A fresh buffer per row, as AppendNumber adds to what is there.
    std::string out;
    AppendNumber(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Base64, QuotedEncoding) {
  // The leading x shows that existing text stays; four input bytes make one full group plus one
  // byte over, hence the == padding.
  std::string out = "x";
  AppendQuotedBase64(out, Bytes{'f', 'o', 'o', 'b'});
  EXPECT_EQ(out, "x\"Zm9vYg==\"");
}

}  // namespace
}  // namespace kestrune::json
