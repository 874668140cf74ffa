#pragma once

// Reader is the single-pass tokenizer under the record codec and the generic
// value parser: RFC 8259 grammar, nothing more lenient. It keeps the first
// error as text and every method returns false once one has occurred, so the
// callers simply propagate `false`.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::json {

class Reader {
 public:
  // Nesting limit for objects and arrays together: deep enough for any real
  // document, shallow enough that recursive consumers keep a bounded stack.
  static constexpr int kMaxDepth = 10000;

  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The next significant character (whitespace skipped), or '\0' at the end.
  char Peek() {
    SkipWs();
    return p_ < end_ ? *p_ : '\0';
  }
  // Consumes `c` if it is the next significant character.
  bool TryConsume(char c) {
    if (Peek() != c) return false;
    ++p_;
    return true;
  }
  bool Expect(char c) { return TryConsume(c) || SyntaxError(); }
  // True when only whitespace remains.
  bool AtEnd() {
    SkipWs();
    return p_ == end_;
  }

  // Opens an object or array (`c` is '{' or '['), counting depth.
  bool Enter(char c);
  void Leave() { --depth_; }

  // Reads a string value, escapes decoded, appending to `out`. Bytes that are
  // not well-formed UTF-8 and escaped surrogates that do not form a pair each
  // become U+FFFD.
  bool ReadString(std::string& out);
  // Reads a string and returns its text between the quotes as it stands in
  // the input; `escaped` tells whether it holds backslash escapes.
  bool ReadRawString(std::string_view& raw, bool& escaped);
  // Reads a string (member names, base64 text): a view into the input when it
  // holds no escapes,
  // otherwise decoded into `scratch`.
  bool ReadStringView(std::string_view& key, std::string& scratch);
  // Reads a number token; `integral` is false when it has a fraction or an
  // exponent.
  bool ReadNumber(std::string_view& text, bool& integral);
  // Reads `true`, `false` or `null` (whichever `word` names).
  bool ReadLiteral(std::string_view word);

  // Skips one complete value of any kind, validating it. With `compact` set,
  // appends the value's text with insignificant whitespace removed and
  // everything else (escapes, number spelling) unchanged.
  bool Skip(std::string* compact);
  // Skips one complete value, validating it, and returns its text as it
  // stands in the input.
  bool SkipView(std::string_view& raw);

  // Records an error (the first one wins) and returns false.
  bool Fail(std::string_view what);
  bool SyntaxError();
  bool TypeMismatch(std::string_view expected, std::string_view field);

  [[nodiscard]] bool failed() const { return !error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] size_t offset() const { return static_cast<size_t>(p_ - begin_); }

 private:
  void SkipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
      saw_ws_ = true;
    }
  }
  bool SkipValue(std::string* compact);
  // Advances past a string starting at p_ (which is '"'), validating escapes
  // and rejecting raw control characters.
  bool ScanString(bool& escaped);
  bool ScanNumber(bool& integral);
  bool ReadEscape(std::string& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool saw_ws_ = false;  // set whenever SkipWs moves; lets Skip copy compact text in one piece
  std::string error_;
};

}  // namespace kestrune::json
