#pragma once

// Record codec: one field list per record drives both directions.
//
//   struct Envelope {
//     std::string id;
//     std::optional<Bytes> payload;   // absent -> null
//     int64_t ttl = 0;
//     static constexpr auto kJsonFields = std::make_tuple(
//         json::Field("id", &Envelope::id),
//         json::Field("payload", &Envelope::payload),
//         json::Field("ttl", &Envelope::ttl, json::kOmitEmpty));
//   };
//   std::string text = json::Encode(env);
//   Result<Envelope> env = json::Decode<Envelope>(text);
//
// Member types: std::string; bool; any integer type (range-checked on input,
// signed types reject nothing but overflow, unsigned types reject a minus
// sign); Bytes (padded standard base64; written "" when empty); Base64Text
// (the same on the wire, kept as text);
// std::optional<T> for anything that may be null (Bytes, lists, records, maps):
// written null when absent; std::vector<T> lists; std::map<std::string, T>
// (keys written in bytewise order); json::Raw (any JSON value kept as compact
// text); nested records.
//
// Writing: members in field order, no whitespace; kOmitEmpty leaves a member
// out when it is "", 0, false, an absent optional, or an empty list, map,
// byte array or raw value. Strings are escaped by AppendString (text.h).
//
// Reading, the same rules for every record:
//   - a member matches a field by exact name, else by name ignoring letter
//     case; unknown members are skipped (but must be valid JSON);
//   - a repeated member is decoded again over what the earlier one left, so
//     the last one wins (a repeated nested record merges, as it would when
//     decoding in place; lists are replaced, maps gain entries);
//   - null leaves strings, numbers, booleans and records untouched and resets
//     optionals, lists, maps and byte arrays;
//   - a value of the wrong kind, a fraction or exponent for an integer, an
//     integer out of the field's range, or non-base64 text for bytes fails the
//     whole decode;
//   - the text must hold exactly one value with only whitespace around it.
//
// Parser choice: this is a hand-written single-pass decoder straight into the
// record rather than Boost.JSON. A DOM parse would need its defaults
// overridden one by one (nesting limit 32, 1e400 read as infinity, invalid
// UTF-8 refused, duplicate keys kept or refused), then a second walk from the
// DOM into the record, and it would allocate a node per value. Going straight
// into the record gives the exact rules above and costs one scan.

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/json/base64_text.h"
#include "lib/json/reader.h"
#include "lib/json/text.h"

namespace kestrune::json {

inline constexpr unsigned kOmitEmpty = 1;

template <class C, class M>
struct FieldDesc {
  std::string_view name;
  M C::*member;
  unsigned flags;
};

// Member names are written without escaping, so they must be plain
// identifiers; a bad name fails the build.
template <class C, class M>
consteval FieldDesc<C, M> Field(std::string_view name, M C::*member, unsigned flags = 0) {
  if (name.empty()) throw "json::Field: empty member name";
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) throw "json::Field: member names are [A-Za-z0-9_]";
  }
  return {name, member, flags};
}

// Any JSON value, held as compact text (whitespace outside strings removed,
// otherwise as received). Empty means absent and is written as null.
class Raw {
 public:
  Raw() = default;
  // Validates that `text` is exactly one JSON value and compacts it.
  static Result<Raw> Parse(std::string_view text);
  // Adopts text this codec wrote (already compact and valid).
  static Raw FromEncoded(std::string text) {
    Raw r;
    r.text_ = std::move(text);
    return r;
  }

  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] bool empty() const { return text_.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;

 private:
  friend struct RawAccess;
  std::string text_;
};

struct RawAccess {
  static std::string& Text(Raw& r) { return r.text_; }
};

// Any JSON value as it stands in the decoded text (whitespace included), a
// view that lives as long as that text. Empty means absent (written null).
struct RawView {
  std::string_view text;
  [[nodiscard]] bool empty() const { return text.empty(); }
};

// A string read in place: a view of the decoded text when the string holds
// no escapes (bytes as they stand, malformed UTF-8 included), otherwise its
// decoded copy. For large strings, such as base64 blobs, not worth copying;
// the decoded text must outlive it.
class StringRef {
 public:
  StringRef() = default;
  explicit StringRef(std::string_view text) : view_(text) {}
  static StringRef Owned(std::string text) {
    StringRef s;
    s.owned_ = std::move(text);
    s.escaped_ = true;
    return s;
  }
  [[nodiscard]] std::string_view text() const { return escaped_ ? std::string_view(owned_) : view_; }
  [[nodiscard]] bool empty() const { return text().empty(); }

 private:
  std::string_view view_;
  std::string owned_;
  bool escaped_ = false;
};

template <class T>
concept JsonRecord = requires { T::kJsonFields; };

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::bool_constant<!std::is_same_v<T, uint8_t>> {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kIsInteger<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    using U = typename T::value_type;
    // An optional record is "empty" only when absent; optional containers
    // also when they hold nothing.
    if constexpr (JsonRecord<U>) {
      return false;
    } else {
      return IsEmpty(*v);
    }
  } else if constexpr (JsonRecord<T>) {
    return false;
  } else {
    return v.empty();  // string, Bytes, Base64Text, list, map, Raw
  }
}

// ---- encoding ----

template <class T>
void EncodeValue(std::string& out, const T& v);

inline std::string_view RawText(const Raw& v) { return v.text(); }
inline std::string_view RawText(const RawView& v) { return v.text; }

template <class C, class M>
void EncodeMember(std::string& out, const C& obj, const FieldDesc<C, M>& f, bool& first) {
  const M& val = obj.*f.member;
  if ((f.flags & kOmitEmpty) && IsEmpty(val)) return;
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(f.name);
  out.append("\":", 2);
  EncodeValue(out, val);
}

template <class T>
void EncodeValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    AppendInt(out, v);
  } else if constexpr (kIsInteger<T>) {
    AppendUint(out, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    AppendQuotedBase64(out, v);
  } else if constexpr (std::is_same_v<T, Base64Text>) {
    out.push_back('"');
    out.append(v.Text());  // the alphabet needs no escaping
    out.push_back('"');
  } else if constexpr (std::is_same_v<T, Raw> || std::is_same_v<T, RawView>) {
    if (v.empty()) {
      out.append("null");
    } else {
      out.append(RawText(v));
    }
  } else if constexpr (std::is_same_v<T, StringRef>) {
    AppendString(out, v.text());
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      EncodeValue(out, *v);
    } else {
      out.append("null");
    }
  } else if constexpr (IsList<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      EncodeValue(out, v[i]);
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    // std::map orders std::string keys by char_traits<char>, which compares
    // as unsigned char: bytewise ascending.
    out.push_back('{');
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, k);
      out.push_back(':');
      EncodeValue(out, val);
    }
    out.push_back('}');
  } else if constexpr (JsonRecord<T>) {
    out.push_back('{');
    bool first = true;
    std::apply([&](const auto&... f) { (EncodeMember(out, v, f, first), ...); }, T::kJsonFields);
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "json: unsupported member type");
  }
}

// A cheap upper-ish estimate of the encoded size, so the output grows once.
template <class T>
size_t SizeHint(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.size() + 2;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return (v.size() + 2) / 3 * 4 + 2;
  } else if constexpr (std::is_same_v<T, Base64Text>) {
    return v.Text().size() + 2;
  } else if constexpr (std::is_same_v<T, Raw> || std::is_same_v<T, RawView>) {
    return RawText(v).size() + 4;
  } else if constexpr (std::is_same_v<T, StringRef>) {
    return v.text().size() + 2;
  } else if constexpr (IsOptional<T>::value) {
    return v ? SizeHint(*v) : 4;
  } else if constexpr (IsList<T>::value) {
    size_t n = 2;
    for (const auto& e : v) n += SizeHint(e) + 1;
    return n;
  } else if constexpr (IsStringMap<T>::value) {
    size_t n = 2;
    for (const auto& [k, e] : v) n += k.size() + 4 + SizeHint(e);
    return n;
  } else if constexpr (JsonRecord<T>) {
    return std::apply([&](const auto&... f) { return (size_t{2} + ... + (f.name.size() + 4 + SizeHint(v.*f.member))); },
                      T::kJsonFields);
  } else {
    return 20;
  }
}

// ---- decoding ----

// Letter-case-insensitive match of an input member name against a field
// name (ASCII). Besides ASCII letters, the two non-ASCII characters whose
// simple case folding lands in ASCII letters count: U+212A KELVIN SIGN as
// 'k' and U+017F LATIN SMALL LETTER LONG S as 's'.
bool FoldEquals(std::string_view key, std::string_view name);

template <class T>
bool DecodeValue(Reader& r, T& v, std::string_view field);

template <JsonRecord T>
struct FieldTable {
  static constexpr size_t kCount = std::tuple_size_v<std::decay_t<decltype(T::kJsonFields)>>;
  static constexpr auto kNames =
      std::apply([](const auto&... f) { return std::array<std::string_view, kCount>{f.name...}; }, T::kJsonFields);

  static int Find(std::string_view key) {
    for (size_t i = 0; i < kCount; ++i)
      if (kNames[i] == key) return static_cast<int>(i);
    for (size_t i = 0; i < kCount; ++i)
      if (FoldEquals(key, kNames[i])) return static_cast<int>(i);
    return -1;
  }

  static bool DecodeAt(Reader& r, T& obj, int idx) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      ((idx == static_cast<int>(I)
            ? (ok = DecodeValue(r, obj.*(std::get<I>(T::kJsonFields).member), std::get<I>(T::kJsonFields).name),
               true)
            : false) ||
       ...);
      return ok;
    }(std::make_index_sequence<kCount>{});
  }
};

template <JsonRecord T>
bool DecodeRecord(Reader& r, T& obj, std::string_view field) {
  const char c = r.Peek();
  if (c == 'n') return r.ReadLiteral("null");
  if (c != '{') return c == '\0' ? r.SyntaxError() : r.TypeMismatch("an object", field);
  if (!r.Enter('{')) return false;
  if (!r.TryConsume('}')) {
    std::string scratch;
    do {
      std::string_view key;
      if (!r.ReadStringView(key, scratch) || !r.Expect(':')) return false;
      const int idx = FieldTable<T>::Find(key);
      if (!(idx < 0 ? r.Skip(nullptr) : FieldTable<T>::DecodeAt(r, obj, idx))) return false;
    } while (r.TryConsume(','));
    if (!r.Expect('}')) return false;
  }
  r.Leave();
  return true;
}

template <class T>
bool DecodeInteger(Reader& r, T& v, std::string_view field) {
  std::string_view num;
  bool integral;
  if (!r.ReadNumber(num, integral)) return false;
  if (!integral) return r.TypeMismatch("an integer", field);
  if constexpr (std::is_unsigned_v<T>) {
    if (num.front() == '-') return r.TypeMismatch("an unsigned integer", field);
  }
  T parsed{};
  auto res = std::from_chars(num.data(), num.data() + num.size(), parsed);
  if (res.ec != std::errc{} || res.ptr != num.data() + num.size()) return r.TypeMismatch("in range", field);
  v = parsed;
  return true;
}

bool DecodeBytes(Reader& r, Bytes& v, std::string_view field);
bool DecodeBase64Text(Reader& r, Base64Text& v, std::string_view field);
bool DecodeStringRef(Reader& r, StringRef& v);

template <class T>
bool DecodeValue(Reader& r, T& v, std::string_view field) {
  const char c = r.Peek();
  if constexpr (std::is_same_v<T, Raw>) {
    std::string& text = RawAccess::Text(v);
    text.clear();
    return r.Skip(&text);
  } else if constexpr (std::is_same_v<T, RawView>) {
    return r.SkipView(v.text);
  } else if constexpr (JsonRecord<T>) {
    return DecodeRecord(r, v, field);
  } else {
    if (c == 'n') {
      if (!r.ReadLiteral("null")) return false;
      if constexpr (IsOptional<T>::value) {
        v.reset();
      } else if constexpr (IsList<T>::value || IsStringMap<T>::value || std::is_same_v<T, Bytes> ||
                           std::is_same_v<T, Base64Text>) {
        v.clear();
      }
      return true;
    }
    if (c == '\0') return r.SyntaxError();
    if constexpr (std::is_same_v<T, std::string>) {
      if (c != '"') return r.TypeMismatch("a string", field);
      v.clear();
      return r.ReadString(v);
    } else if constexpr (std::is_same_v<T, StringRef>) {
      if (c != '"') return r.TypeMismatch("a string", field);
      return DecodeStringRef(r, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (c == 't') return r.ReadLiteral("true") && (v = true, true);
      if (c == 'f') return r.ReadLiteral("false") && (v = false, true);
      return r.TypeMismatch("a boolean", field);
    } else if constexpr (kIsInteger<T>) {
      if (c != '-' && (c < '0' || c > '9')) return r.TypeMismatch("a number", field);
      return DecodeInteger(r, v, field);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (c != '"') return r.TypeMismatch("a base64 string", field);
      return DecodeBytes(r, v, field);
    } else if constexpr (std::is_same_v<T, Base64Text>) {
      if (c != '"') return r.TypeMismatch("a base64 string", field);
      return DecodeBase64Text(r, v, field);
    } else if constexpr (IsOptional<T>::value) {
      if (!v) v.emplace();
      return DecodeValue(r, *v, field);
    } else if constexpr (IsList<T>::value) {
      if (c != '[') return r.TypeMismatch("an array", field);
      v.clear();
      if (!r.Enter('[')) return false;
      if (!r.TryConsume(']')) {
        do {
          v.emplace_back();
          if (!DecodeValue(r, v.back(), field)) return false;
        } while (r.TryConsume(','));
        if (!r.Expect(']')) return false;
      }
      r.Leave();
      return true;
    } else if constexpr (IsStringMap<T>::value) {
      if (c != '{') return r.TypeMismatch("an object", field);
      if (!r.Enter('{')) return false;
      if (!r.TryConsume('}')) {
        do {
          std::string key;
          if (!r.ReadString(key) || !r.Expect(':')) return false;
          typename T::mapped_type elem{};
          if (!DecodeValue(r, elem, field)) return false;
          v.insert_or_assign(std::move(key), std::move(elem));
        } while (r.TryConsume(','));
        if (!r.Expect('}')) return false;
      }
      r.Leave();
      return true;
    } else {
      static_assert(sizeof(T) == 0, "json: unsupported member type");
    }
  }
}

}  // namespace detail

// Appends the encoding of `v` to `out`.
template <class T>
void AppendEncoded(std::string& out, const T& v) {
  out.reserve(out.size() + detail::SizeHint(v));
  detail::EncodeValue(out, v);
}

template <class T>
std::string Encode(const T& v) {
  std::string out;
  AppendEncoded(out, v);
  return out;
}

// Decodes `text` over `out` (fields the text does not name keep their values).
template <class T>
Status DecodeInto(std::string_view text, T& out) {
  Reader r(text);
  if (!detail::DecodeValue(r, out, {})) return Error::Msg(r.error());
  if (!r.AtEnd()) {
    r.Fail("invalid character after top-level value");
    return Error::Msg(r.error());
  }
  return Ok();
}

template <class T>
Result<T> Decode(std::string_view text) {
  T v{};
  if (auto s = DecodeInto(text, v); !s) return s.error();
  return v;
}

}  // namespace kestrune::json
