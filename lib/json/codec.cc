/*
 * Holds the non-template parts of the decoder that the templates in the header call: member-name
 * folding and the readers for string-based values. The readers take a view from ReadStringView,
 * backed by a local scratch string when the text had escapes, and convert it before that scratch
 * goes away. They assign the target only on success.
 */
#include "lib/json/codec.h"

namespace kestrune::json {

Result<Raw> Raw::Parse(std::string_view text) {
  Raw raw;
  if (auto s = DecodeInto(text, raw); !s) return s.error();
  return raw;
}

namespace detail {

// The indexes move separately because one folded character may span several key bytes: U+212A
// takes three in UTF-8 but matches a single 'k'. `name` is taken as ASCII, which Field enforces at
// build time.
bool FoldEquals(std::string_view key, std::string_view name) {
  auto lower = [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (lower(c) != lower(static_cast<unsigned char>(name[j]))) return false;
      ++i;
    } else {
      char32_t cp;
      const size_t len = DecodeUtf8(key, i, cp);
      const char folded = cp == 0x212A ? 'k' : cp == 0x017F ? 's' : '\0';
      if (len == 0 || folded == '\0' || folded != lower(static_cast<unsigned char>(name[j]))) return false;
      i += len;
    }
    ++j;
  }
  // Both must be used up, or "id" would match "ids".
  return i == key.size() && j == name.size();
}

bool DecodeBytes(Reader& r, Bytes& v, std::string_view field) {
  std::string_view text;
  std::string scratch;
  if (!r.ReadStringView(text, scratch)) return false;
  auto decoded = Base64StdDecode(text);
  if (!decoded) {
    const std::string err = decoded.error().Text();
    // The field name is empty for a top-level value, so the prefix is then left out.
    return r.Fail(field.empty() ? err : "field \"" + std::string(field) + "\": " + err);
  }
  v = std::move(*decoded);
  return true;
}

bool DecodeBase64Text(Reader& r, Base64Text& v, std::string_view field) {
  std::string_view text;
  std::string scratch;
  if (!r.ReadStringView(text, scratch)) return false;
  auto parsed = Base64Text::FromText(text);
  if (!parsed) {
    const std::string err = parsed.error().Text();
    return r.Fail(field.empty() ? err : "field \"" + std::string(field) + "\": " + err);
  }
  v = std::move(*parsed);
  return true;
}

bool DecodeStringRef(Reader& r, StringRef& v) {
  std::string_view text;
  std::string scratch;
  if (!r.ReadStringView(text, scratch)) return false;
  // An escaped string decodes to at least one character, into `scratch`.
  v = scratch.empty() ? StringRef(text) : StringRef::Owned(std::move(scratch));
  return true;
}

}  // namespace detail
}  // namespace kestrune::json
