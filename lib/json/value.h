#pragma once

// Generic JSON values and the sorted-key encoding used as the canonical form
// of signed item documents and handle records.
//
// Reading (ParseValue): RFC 8259; objects keep the last of repeated member
// names; every number becomes a binary64 value (a magnitude beyond the
// binary64 range fails, one too small to represent reads as zero); strings
// are unescaped, and each byte that is not well-formed UTF-8 and each escaped
// surrogate that is not half of a pair becomes U+FFFD.
//
// Writing (MarshalSorted): no whitespace; object members in bytewise order of
// their UTF-8 names; strings escaped as AppendString does; numbers in their
// shortest round-trip form (AppendNumber).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/reader.h"

namespace kestrune::json {

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value Bool(bool b);
  static Value Number(double d);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items);
  // Members are sorted by name; for a repeated name the last one is kept.
  static Value Object(std::vector<Member> members);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool boolean() const { return bool_; }
  [[nodiscard]] double number() const { return number_; }
  [[nodiscard]] const std::string& string() const { return string_; }
  [[nodiscard]] const std::vector<Value>& items() const { return items_; }
  // Sorted by name, names unique.
  [[nodiscard]] const std::vector<Member>& members() const { return members_; }

  // Member lookup on an object; nullptr when absent or not an object.
  [[nodiscard]] const Value* Find(std::string_view name) const;
  // Removes a member of an object (no-op otherwise); true when removed.
  bool Erase(std::string_view name);

 private:
  friend class ValueParser;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Parses exactly one JSON value (whitespace around it allowed).
Result<Value> ParseValue(std::string_view text);

// The sorted-key encoding of `v`.
std::string MarshalSorted(const Value& v);
void AppendSorted(std::string& out, const Value& v);

// Parses `text` and returns its sorted-key encoding.
Result<std::string> MarshalSorted(std::string_view text);

// The canonical form of an item document: parse, drop the top-level member
// `sig_b64` (a nested one stays), sorted-key encoding.
Result<std::string> ItemCanonicalForm(std::string_view document);

}  // namespace kestrune::json
