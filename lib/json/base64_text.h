#pragma once

// Bytes the node passes on without looking inside (message payloads) kept as
// the padded standard base64 text the wire carries. Reading checks the text
// and keeps it when it is exactly what the encoder would write; other valid
// spellings (line breaks, non-zero spare bits) are decoded and written anew.
// So a record's bytes travel from frame to frame and store without being
// decoded and encoded again, and the JSON is the same as for Bytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

namespace kestrune::json {

class Base64Text {
 public:
  Base64Text() = default;
  // Implicit, so that code handing over bytes reads as it would for Bytes.
  Base64Text(const Bytes& bytes) : text_(Base64StdEncode(bytes)) {}  // NOLINT
  static Base64Text FromBytes(ByteView bytes) {
    Base64Text t;
    t.text_ = Base64StdEncode(bytes);
    return t;
  }
  // The text's bytes under the rules of Base64StdDecode (its error otherwise).
  static Result<Base64Text> FromText(std::string_view text) {
    Base64Text t;
    if (Base64StdIsEncoderOutput(text)) {
      t.text_.assign(text);
      return t;
    }
    auto bytes = Base64StdDecode(text);
    if (!bytes) return bytes.error();
    t.text_ = Base64StdEncode(*bytes);
    return t;
  }

  const std::string& Text() const { return text_; }
  // The number of bytes the text stands for.
  size_t Size() const {
    size_t n = text_.size() / 4 * 3;
    if (!text_.empty() && text_.back() == '=') --n;
    if (text_.size() >= 2 && text_[text_.size() - 2] == '=') --n;
    return n;
  }
  Result<Bytes> Decode() const { return Base64StdDecode(text_); }
  bool empty() const { return text_.empty(); }
  void clear() { text_.clear(); }
  friend bool operator==(const Base64Text&, const Base64Text&) = default;

 private:
  std::string text_;
};

}  // namespace kestrune::json
