/*
 * Checks the record codec from outside: sample records are encoded and compared with exact JSON
 * text, and JSON text is decoded and compared field by field. The records at the top list their
 * members in kJsonFields, which fixes the output order and marks the members left out when empty.
 * Table-driven cases cover name matching, integer limits and rejected input. Further tests cover
 * members that view the input instead of copying it, the single error code of ReadTyped, and the
 * agreement of Base64Text with Bytes.
 */
#include "lib/json/codec.h"

#include <gtest/gtest.h>

#include "lib/json/typed.h"

namespace kestrune::json {
namespace {

struct Inner {
  std::string a;
  int64_t b = 0;
  static constexpr auto kJsonFields = std::make_tuple(Field("a", &Inner::a), Field("b", &Inner::b, kOmitEmpty));
};

// Holds one member of each kind the tests exercise. Plain and optional members sit side by side
// because null acts differently on them: it leaves a plain string as it was but clears an
// optional.
struct Sample {
  std::string name;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint32_t u32 = 0;
  bool flag = false;
  std::optional<Bytes> blob;
  std::optional<std::vector<std::string>> tags;
  Inner inner;
  std::optional<Inner> maybe;
  std::vector<Inner> list;
  std::map<std::string, int64_t> counts;
  Raw raw;
  std::string note;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("name", &Sample::name), Field("i64", &Sample::i64), Field("u8", &Sample::u8),
      Field("u32", &Sample::u32), Field("flag", &Sample::flag), Field("blob", &Sample::blob),
      Field("tags", &Sample::tags), Field("inner", &Sample::inner), Field("maybe", &Sample::maybe, kOmitEmpty),
      Field("list", &Sample::list), Field("counts", &Sample::counts), Field("raw", &Sample::raw, kOmitEmpty),
      Field("note", &Sample::note, kOmitEmpty));
};

struct Folded {
  std::string kind;
  static constexpr auto kJsonFields = std::make_tuple(Field("kind", &Folded::kind));
};

TEST(RecordEncode, FieldOrderNullsAndOmission) {
  Sample s;
  // Zero values are written unless the field carries kOmitEmpty, so i64 appears as 0 while
  // inner.b, maybe, raw and note vanish. An unset optional list gives null, whereas the plain
  // empty vector gives [].
  EXPECT_EQ(Encode(s),
            R"({"name":"","i64":0,"u8":0,"u32":0,"flag":false,"blob":null,"tags":null,"inner":{"a":""},)"
            R"("list":[],"counts":{}})");

  s.name = "x<y";
  // The minimum is built by subtraction because 9223372036854775808 does not fit in int64_t, and
  // the minus sign would be applied only after the literal is read.
  s.i64 = -9223372036854775807 - 1;
  s.u8 = 255;
  s.u32 = 4294967295u;
  s.flag = true;
  // An engaged but empty optional must be written as "", distinct from the null of an unset one.
  s.blob = Bytes{};
  s.tags = std::vector<std::string>{"t"};
  s.inner = {"in", 7};
  // For an optional, kOmitEmpty looks at whether it is set, not at what it holds: this zero Inner
  // is still written as {"a":""}.
  s.maybe = Inner{};
  s.list = {{"l", 0}};
  // std::map orders keys by byte value, so "B" (0x42) comes out ahead of "a" (0x61) whatever the
  // order here.
  s.counts = {{"b", 2}, {"B", 1}, {"a", 3}};
  s.raw = Raw::Parse(R"( { "k" : [ 1 , "a b" ] } )").value();
  s.note = "n";
  EXPECT_EQ(Encode(s),
            R"({"name":"x\u003cy","i64":-9223372036854775808,"u8":255,"u32":4294967295,"flag":true,"blob":"",)"
            R"("tags":["t"],"inner":{"a":"in","b":7},"maybe":{"a":""},"list":[{"a":"l"}],)"
            R"("counts":{"B":1,"a":3,"b":2},"raw":{"k":[1,"a b"]},"note":"n"})");
}

TEST(RecordDecode, RoundTripsEncoding) {
  Sample s;
  s.name = "é\u2028";
  s.i64 = -5;
  s.blob = Bytes{1, 2, 3, 250};
  s.tags = std::vector<std::string>{};
  s.maybe = Inner{"m", 1};
  s.counts = {{"k", 1}};
  s.raw = Raw::Parse("null").value();
  auto back = Decode<Sample>(Encode(s));
  ASSERT_TRUE(back) << back.error().Text();
  // Sample has no equality operator, so the two records are compared through their encodings.
  EXPECT_EQ(Encode(*back), Encode(s));
}

TEST(RecordDecode, MemberMatching) {
  struct Case {
    std::string_view in;
    std::string_view name;
    int64_t i64;
  } cases[] = {
      {R"({"NAME":"a","I64":1})", "a", 1},
      {R"({"Name":"a","name":"b"})", "b", 0},       // exact match is not special in order: last wins
      {R"({"name":"b","Name":"a"})", "a", 0},
      {R"({"name":"a","name":"b"})", "b", 0},       // duplicate: last wins
      {R"({"na\u006de":"esc"})", "esc", 0},         // escaped member name
      {R"({"unknown":{"x":[1,{"y":null}]},"name":"k"})", "k", 0},
      {R"({"name":null,"i64":null})", "", 0},       // null leaves zero
      {R"({"name":"a","name":null})", "a", 0},      // ... and does not clear an earlier value
      {"null", "", 0},
      {" \t\r\n{}\n", "", 0},
  };
  for (const auto& c : cases) {
    auto r = Decode<Sample>(c.in);
    // ASSERT leaves the test at the first failed decode, which keeps the lines below from
    // dereferencing a result that holds no value.
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->name, c.name) << c.in;
    EXPECT_EQ(r->i64, c.i64) << c.in;
  }
  // The name starts with the three UTF-8 bytes of U+212A, the Kelvin sign, which Unicode case
  // folding maps to k. Matching therefore has to fold beyond ASCII.
  EXPECT_EQ(Decode<Folded>("{\"\xe2\x84\xaaIND\":\"v\"}")->kind, "v");
}

TEST(RecordDecode, NestedAndContainerQuirks) {
  // A repeated nested record decodes over the earlier one.
  auto r = Decode<Sample>(R"({"inner":{"a":"x","b":2},"inner":{"a":"y"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->inner.a, "y");
  // The second object has no b, so the 2 from the first one survives; a reset between repeats
  // would give 0.
  EXPECT_EQ(r->inner.b, 2);

  // Lists are replaced, null elements become zero elements, null resets.
  r = Decode<Sample>(R"({"tags":["a","b"],"tags":["c",null],"list":[null,{"a":"z"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->tags, (std::vector<std::string>{"c", ""}));
  ASSERT_EQ(r->list.size(), 2u);
  EXPECT_EQ(r->list[1].a, "z");
  // Each optional is first set and then given null, so the checks below show that null clears an
  // earlier value and not merely that the member started unset.
  r = Decode<Sample>(R"({"tags":["a"],"tags":null,"blob":"AQ==","blob":null,"maybe":{},"maybe":null})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->tags);
  EXPECT_FALSE(r->blob);
  EXPECT_FALSE(r->maybe);

  // Bytes: padded standard base64, line breaks skipped, escaped slash fine.
  r = Decode<Sample>(R"({"blob":"/w\r\n=="})");
  ASSERT_TRUE(r) << r.error().Text();
  // In "/w==" the characters stand for 63 and 48, or 111111 110000 in bits: the first eight make
  // 0xff and the last four are spare.
  EXPECT_EQ(*r->blob, Bytes{0xff});
  r = Decode<Sample>(R"({"blob":"\/w=="})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->blob, Bytes{0xff});

  // Raw keeps the value compacted, escapes and number spelling unchanged.
  r = Decode<Sample>(R"({"raw": [ 1.50 , "a\u0041 b" , { } ] })");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw.text(), R"([1.50,"a\u0041 b",{}])");
  r = Decode<Sample>(R"({"raw":null})");
  EXPECT_EQ(r->raw.text(), "null");

  // Strings: escapes decoded, lone surrogates and stray bytes become U+FFFD.
  r = Decode<Sample>("{\"name\":\"\\ud83d\\ude00\\ud800\\u0041\\udc00\xff\"}");
  ASSERT_TRUE(r);
  // The pair d83d, de00 gives one four-byte character, and each of the two lone surrogates and the
  // stray 0xff gives its own U+FFFD. The literal is split before A because A is a hex digit and
  // would otherwise extend the \xbd escape.
  EXPECT_EQ(r->name, "\xf0\x9f\x98\x80\xef\xbf\xbd" "A\xef\xbf\xbd\xef\xbf\xbd");
}

// Members read in place: views into the decoded text unless escapes force
// a decoded copy, which survives moving the record.
struct InPlace {
  StringRef blob;
  RawView payload;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("blob", &InPlace::blob), Field("payload", &InPlace::payload, kOmitEmpty));
};

TEST(RecordDecode, InPlaceMembers) {
  // Kept in a named string because the decoded members point into it and the address checks below
  // compare against its buffer.
  const std::string text = R"({"blob":"QUJD","payload": { "a" : [1, 2] } ,"Blob":"QUJD","payload":null})";
  auto r = Decode<InPlace>(text);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->blob.text(), "QUJD");
  EXPECT_GE(r->blob.text().data(), text.data());
  EXPECT_LT(r->blob.text().data(), text.data() + text.size());
  EXPECT_EQ(r->payload.text, "null");

  r = Decode<InPlace>(R"({"blob":"a\/bAxxxxxxxxxxxxxxxxxxxxxxxxxxxx","payload":{ "x" : 1 }})");
  ASSERT_TRUE(r);
  InPlace moved = std::move(*r);
  // The escaped slash forces a decoded copy, so this text is not in the input. Reading it after
  // the move checks that the view follows its storage.
  EXPECT_EQ(moved.blob.text(), "a/bAxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
  // RawView keeps the inner spaces, unlike Raw, which compacts them, and Encode then writes them
  // out unchanged.
  EXPECT_EQ(moved.payload.text, R"({ "x" : 1 })");
  EXPECT_EQ(Encode(moved), R"({"blob":"a/bAxxxxxxxxxxxxxxxxxxxxxxxxxxxx","payload":{ "x" : 1 }})");

  auto absent = Decode<InPlace>(R"({"blob":null})");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->blob.empty());
  EXPECT_TRUE(absent->payload.empty());
  // An empty StringRef is written as "" rather than null, even though null was read.
  EXPECT_EQ(Encode(*absent), R"({"blob":""})");
  for (std::string_view bad : {R"({"blob":1})", R"({"payload":[1,}})", R"({"blob":"x)"}) {
    EXPECT_FALSE(Decode<InPlace>(bad)) << bad;
  }
}

TEST(RecordDecode, IntegerRanges) {
  struct Case {
    std::string_view in;
    bool ok;
  } cases[] = {
      {R"({"i64":9223372036854775807})", true},  {R"({"i64":-9223372036854775808})", true},
      {R"({"i64":9223372036854775808})", false}, {R"({"i64":-0})", true},
      {R"({"i64":1.0})", false},                 {R"({"i64":1e3})", false},
      {R"({"i64":"1"})", false},                 {R"({"u8":255})", true},
      {R"({"u8":256})", false},                  {R"({"u8":-1})", false},
      {R"({"u8":-0})", false},                   {R"({"u32":4294967295})", true},
      {R"({"u32":4294967296})", false},
  };
  // Spelling decides, not numeric value: 1.0 and 1e3 are whole numbers but fail for an integer
  // member. A minus sign fails for the unsigned member even in -0, which the signed one accepts.
  for (const auto& c : cases) EXPECT_EQ(bool(Decode<Sample>(c.in)), c.ok) << c.in;
}

TEST(RecordDecode, FailsWholeDecode) {
  const std::string_view bad[] = {
      "",                           // absent payload
      "   ",
      R"({"name":1})",              // type mismatches
      R"({"flag":"true"})",
      R"({"flag":1})",
      R"({"blob":"not base64!"})",
      R"({"blob":[1,2]})",
      R"({"tags":"a"})",
      R"({"tags":[1]})",
      R"({"inner":[]})",
      R"({"counts":{"a":"b"}})",
      R"([])",
      R"("x")",
      R"({"name":"a"} x)",          // trailing text
      R"({"name":"a",})",           // syntax
      R"({"unknown":[1,]})",        // syntax inside a skipped member
      R"({"unknown":01})",
      R"({"unknown":tru})",
      "{\"name\":\"a\x01\"}",       // raw control character
      R"({"name":"\x"})",
      R"({"raw":{"a" 1}})",
  };
  // Empty or blank input fails here, while the text null decodes to a zero record in the matching
  // test.
  for (auto in : bad) EXPECT_FALSE(Decode<Sample>(in)) << in;

  std::string deep(Reader::kMaxDepth + 1, '[');
  EXPECT_FALSE(Decode<Sample>(R"({"unknown":)" + deep));
  // With the enclosing object this is 5001 levels, well within the limit of 10000, so deep nesting
  // in an unknown member has to be accepted.
  std::string ok_deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(Decode<Sample>(R"({"unknown":)" + ok_deep + "}"));
}

TEST(ReadTyped, MapsEveryFailureToBadJson) {
  auto r = ReadTyped<Inner>(R"({"a":"x","b":1.5})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrBadJson));
  // Only the code is exposed; the text says nothing of the member or offset at fault.
  EXPECT_EQ(r.error().Text(), "bad_json");
  EXPECT_EQ(ReadTyped<Inner>("null")->a, "");
  // 1e400 is beyond the range of a double, but in an unknown member a number only has to follow
  // the grammar.
  EXPECT_EQ(ReadTyped<Inner>(R"({"A":"y","zzz":1e400})")->a, "y");
}

struct AsBytesRecord {
  std::optional<Bytes> b;
  static constexpr auto kJsonFields = std::make_tuple(Field("b", &AsBytesRecord::b));
};
struct AsTextRecord {
  std::optional<Base64Text> b;
  static constexpr auto kJsonFields = std::make_tuple(Field("b", &AsTextRecord::b));
};

// Base64Text reads and writes exactly what Bytes does, without decoding the
// encoder's own spelling: every input below decodes the same way (or fails)
// through both, and writes back the same JSON.
TEST(RecordDecode, Base64TextBehavesAsBytes) {
  const char* inputs[] = {
      R"({"b":"AAECAw=="})",   // the encoder's output, two pads
      R"({"b":"AAEC"})",       // no pad
      R"({"b":"AAECAwQ="})",   // one pad
      R"({"b":""})",           // empty
      R"({"b":null})",         // absent
      R"({"b":"AAECAx=="})",   // non-zero spare bits: rewritten
      R"({"b":"AAEC\nAw=="})", // a line break inside: skipped
      R"({"b":"AAECAw"})",     // missing padding
      R"({"b":"AA=CAw=="})",   // padding inside
      R"({"b":"AAEC===="})",   // too much padding
      R"({"b":"AA*CAw=="})",   // outside the alphabet
      R"({"b":"AAE"})",        // cut short
      R"({"b":"\u0041AEC"})", // escaped alphabet character
      R"({"b":5})",            // not a string
  };
  for (const char* in : inputs) {
    auto as_bytes = Decode<AsBytesRecord>(in);
    auto as_text = Decode<AsTextRecord>(in);
    ASSERT_EQ(as_bytes.has_value(), as_text.has_value()) << in;
    // Both sides failing counts as agreement, and there is nothing further to compare.
    if (!as_bytes) continue;
    // This also covers respelling: "AAECAx==" has spare bits set in x (49, 110001), yet both must
    // write the same JSON as each other.
    EXPECT_EQ(Encode(*as_bytes), Encode(*as_text)) << in;
    if (as_bytes->b) {
      // Size is the decoded byte count, not the text length: "AAEC" has four characters and three
      // bytes.
      EXPECT_EQ(as_text->b->Size(), as_bytes->b->size()) << in;
      EXPECT_EQ(as_text->b->Decode().value(), *as_bytes->b) << in;
    }
  }
  EXPECT_EQ(Base64Text(Bytes{0, 1, 2, 3}).Text(), "AAECAw==");
}

}  // namespace
}  // namespace kestrune::json
