#include "lib/base/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrune {
namespace {

struct DecodeCase {
  const char* input;
  const char* want_hex;   // expected bytes, or nullptr on error
  const char* want_err;   // expected error text
};

template <size_t N>
void CheckDecode(const DecodeCase (&cases)[N], Result<Bytes> (*decode)(std::string_view)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = decode(c.input);
    if (c.want_hex) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(HexEncode(*r), c.want_hex);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want_err);
    }
  }
}

TEST(Base64Url, DecodeCases) {
  const DecodeCase cases[] = {
      {"", "", nullptr},
      {"AAAA", "000000", nullptr},
      {"_-8", "ffef", nullptr},
      {"AB", "00", nullptr},  // spare bits of the last character need not be zero
      {"A\r\nB\n", "00", nullptr},
      {"a", nullptr, "illegal base64 data at input byte 0"},
      {"abcde", nullptr, "illegal base64 data at input byte 4"},
      {"YQ==", nullptr, "illegal base64 data at input byte 2"},
      {"ab=c", nullptr, "illegal base64 data at input byte 2"},
      {"ab+c", nullptr, "illegal base64 data at input byte 2"},
      {"ab/c", nullptr, "illegal base64 data at input byte 2"},
  };
  CheckDecode(cases, Base64UrlDecode);
}

TEST(Base64Std, DecodeCases) {
  const DecodeCase cases[] = {
      {"", "", nullptr},
      {"YQ==", "61", nullptr},
      {"YWI=", "6162", nullptr},
      {"YWJj", "616263", nullptr},
      {"Y\nQ\r\n=\n=", "61", nullptr},
      {"YR==", "61", nullptr},  // non-zero spare bits tolerated
      {"+/+/", "fbffbf", nullptr},
      {"YQ", nullptr, "illegal base64 data at input byte 0"},
      {"YQ=", nullptr, "illegal base64 data at input byte 3"},
      {"YQ=x", nullptr, "illegal base64 data at input byte 2"},
      {"=", nullptr, "illegal base64 data at input byte 0"},
      {"Y===", nullptr, "illegal base64 data at input byte 1"},
      {"YQ==YQ==", nullptr, "illegal base64 data at input byte 4"},
      {"YWJj\nx", nullptr, "illegal base64 data at input byte 5"},
      {"-_-_", nullptr, "illegal base64 data at input byte 0"},
  };
  CheckDecode(cases, Base64StdDecode);
}

// Every length through the wide encode and decode steps and their tails,
// each byte value in every position; the byte-at-a-time decoder is the
// reference.
TEST(Base64, RoundTripsEveryLength) {
  Bytes data;
  for (int n = 0; n < 70; ++n) {
    auto std_text = Base64StdEncode(data);
    auto url_text = Base64UrlEncode(data);
    EXPECT_EQ(std_text.size(), (data.size() + 2) / 3 * 4);
    std::string want_url = std_text.substr(0, std_text.find('='));
    for (char& c : want_url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(url_text, want_url);
    EXPECT_EQ(*Base64StdDecode(std_text), data);
    EXPECT_EQ(*Base64UrlDecode(url_text), data);
    std::string appended = "x";
    AppendBase64Std(appended, data);
    EXPECT_EQ(appended, "x" + std_text);
    data.push_back(static_cast<uint8_t>(n * 37 + 250));
  }
  // A 32-byte key is 43 characters unpadded.
  EXPECT_EQ(Base64UrlEncode(Bytes(32, 0xff)).size(), 43u);
  EXPECT_EQ(Base64StdEncode(AsBytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(Base64UrlEncode(Bytes{0xfb, 0xff}), "-_8");
}

// A bad character deep inside a long, otherwise clean text: the wide decode
// steps hand over to the checker, whose error names the offset.
TEST(Base64Std, BadCharacterInALongText) {
  std::string text = Base64StdEncode(Bytes(48, 1));
  for (size_t at : {size_t{0}, size_t{9}, size_t{37}, text.size() - 1}) {
    std::string bad = text;
    bad[at] = '*';
    auto r = Base64StdDecode(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte " + std::to_string(at));
  }
}

// The slice-at-a-time decoder against the whole-text one: same bytes, same
// errors, runs that are whole triples but the last, on texts spanning
// several runs with line breaks, padding and bad characters anywhere.
TEST(Base64Std, DecodeEachAgreesWithTheWholeTextDecoder) {
  Bytes data(150000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + i / 7);
  const std::string big = Base64StdEncode(data);
  std::vector<std::string> texts = {"", "YQ==", "YWI=", "YWJj", "YQ", "YWI", "Y", "YQ=", "YQ==YQ==", "Y\nQ\r\n=\n=",
                                    big, big.substr(0, big.size() - 4) + "AA==", big.substr(0, 65536 + 2)};
  for (size_t at : {size_t{0}, size_t{5}, size_t{65535}, size_t{65536 + 9}, big.size() - 1}) {
    std::string bad = big;
    bad[at] = '*';
    texts.push_back(bad);
  }
  std::string broken = big;
  broken.insert(70000, "\r\n");
  texts.push_back(broken);

  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 16) + "... length " + std::to_string(text.size()));
    for (bool padded : {true, false}) {
      Bytes got;
      bool runs_whole = true;
      size_t last_run = 0;
      auto n = Base64StdDecodeEach(text, padded, [&](ByteView run) {
        runs_whole = runs_whole && last_run % 3 == 0;
        last_run = run.size();
        got.insert(got.end(), run.begin(), run.end());
      });
      EXPECT_TRUE(runs_whole);
      // Unpadded text is the padded decoder's input once its padding is added.
      std::string want_text = text;
      const size_t chars = text.size() - std::count(text.begin(), text.end(), '\n') -
                           std::count(text.begin(), text.end(), '\r');
      if (!padded && text.find('=') == std::string::npos) want_text.append((4 - chars % 4) % 4, '=');
      auto want = Base64StdDecode(want_text);
      if (!padded && text.find('=') != std::string::npos) {
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().Text(), "illegal base64 data at input byte " + std::to_string(text.find('=')));
        continue;
      }
      ASSERT_EQ(bool(n), bool(want)) << (n ? want.error().Text() : n.error().Text());
      if (!n) {
        // Offsets of a short tail differ between the forms; the padded one
        // must agree exactly.
        if (padded) {
          EXPECT_EQ(n.error().Text(), want.error().Text());
        }
        continue;
      }
      EXPECT_EQ(*n, want->size());
      EXPECT_EQ(got, *want);
    }
  }
}

TEST(Base64Std, CanonicalTextIsWhatTheEncoderWrites) {
  for (std::string_view text : {"", "YQ==", "YQ", "YWI=", "YWI", "YWJj", "+/+/"}) {
    EXPECT_TRUE(Base64StdIsCanonical(text)) << text;
  }
  for (std::string_view text : {"YR==", "YR", "YWJ=", "YWJ", "YW\nJj", "YWJj\r\n"}) {
    EXPECT_FALSE(Base64StdIsCanonical(text)) << text;
  }
}

TEST(Base64Std, EncodeToWritesThePaddedAndUnpaddedForms) {
  for (size_t n = 0; n < 8; ++n) {
    const Bytes data(n, 0xa5);
    for (bool pad : {true, false}) {
      std::string out(Base64StdEncodedSize(n, pad), '?');
      EXPECT_EQ(Base64StdEncodeTo(out.data(), data, pad), out.size());
      std::string want = Base64StdEncode(data);
      if (!pad) want = want.substr(0, want.find('='));
      EXPECT_EQ(out, want);
    }
  }
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

}  // namespace
}  // namespace kestrune
