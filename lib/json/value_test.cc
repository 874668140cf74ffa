/*
 * Checks the sorted-key encoding from text to text, through ItemCanonicalForm and MarshalSorted. A
 * table covers member order, escapes, numbers and the dropped signature member; the other tests
 * cover keeping that member in the plain encoding, rejected input and the nesting limit.
 */
#include "lib/json/value.h"

#include <gtest/gtest.h>

namespace kestrune::json {
namespace {

// Input document text -> canonical form of an item document.
TEST(SortedKey, CanonicalFormTable) {
  // Names sort by byte, so B comes before a, and the two-byte é (0xC3 0xA9) after z.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {R"({ "b": 1, "a": "x<y", "sig_b64": "…" })", R"({"a":"x\u003cy","b":1})"},
      {R"({"version":1.0,"n":1e3,"f":0.50})", R"({"f":0.5,"n":1000,"version":1})"},
      {R"({"t":1700000000123})", R"({"t":1700000000123})"},
      {R"({"t":9007199254740993})", R"({"t":9007199254740992})"},
      {R"({"x":1e21,"y":0.0000001,"z":0.000001,"w":-0})", R"({"w":-0,"x":1e+21,"y":1e-7,"z":0.000001})"},
      {R"({"s":"a\/b\u00e9\u2028\u0001\t"})", "{\"s\":\"a/b\xc3\xa9\\u2028\\u0001\\t\"}"},
      {R"({"B":1,"a":2,"ab":3})", R"({"B":1,"a":2,"ab":3})"},
      {R"({"o":{"z":1,"sig_b64":"k","a":[3,1,{"d":0,"c":0}]}})", R"({"o":{"a":[3,1,{"c":0,"d":0}],"sig_b64":"k","z":1}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({})", R"({})"},
      // Beyond the table: raw bytes, DEL, escaped surrogates, tiny numbers.
      {"{\"s\":\"a\xffz\x7f\"}", "{\"s\":\"a\xef\xbf\xbdz\x7f\"}"},
      {R"({"s":"\ud83d\ude00\udc00"})", "{\"s\":\"\xf0\x9f\x98\x80\xef\xbf\xbd\"}"},
      {R"({"u":1e-400,"v":-1e-400,"w":5e-324})", R"({"u":0,"v":-0,"w":5e-324})"},
      {R"([true,false,null,"",[],{"":0}])", R"([true,false,null,"",[],{"":0}])"},
      {"{\"\xc3\xa9\":1,\"z\":2,\"\":3}", "{\"\":3,\"z\":2,\"\xc3\xa9\":1}"},
  };
  for (const auto& c : cases) {
    auto got = ItemCanonicalForm(c.in);
    // ASSERT leaves the test here on failure, since the next lines dereference `got`.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
    // The canonical form is a fixed point.
    EXPECT_EQ(*MarshalSorted(*got), *got);
  }
}

TEST(SortedKey, KeepsSigOutsideItemForm) {
  // The same member survives here because MarshalSorted does not call Erase.
  EXPECT_EQ(*MarshalSorted(R"({"sig_b64":"s","a":1})"), R"({"a":1,"sig_b64":"s"})");
}

TEST(SortedKey, RejectsWhatDoesNotParse) {
  // Among them are magnitudes past the binary64 range, a second top-level value, a leading zero
  // and a fraction without an integer part.
  const std::string_view bad[] = {"", "{", R"({"a":1e400})", R"([-1e309])", R"({"a":1} {})",
                                  R"({"a":01})", R"({'a':1})", "nul", R"({"a":NaN})", R"({"a":.5})"};
  for (auto in : bad) EXPECT_FALSE(MarshalSorted(in)) << in;
  // One array deeper than the limit must fail, while exactly kMaxDepth must pass; nested empty
  // arrays encode to themselves, so the input serves as expected output.
  std::string deep(Reader::kMaxDepth + 1, '[');
  deep += std::string(Reader::kMaxDepth + 1, ']');
  EXPECT_FALSE(MarshalSorted(deep));
  std::string deepest = std::string(Reader::kMaxDepth, '[') + std::string(Reader::kMaxDepth, ']');
  EXPECT_EQ(*MarshalSorted(deepest), deepest);
}

}  // namespace
}  // namespace kestrune::json
