#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/system/result.hpp>

namespace kestrune {

// ErrorId gives a fixed error value its identity. Declare one per fixed error
// (`inline constexpr ErrorId kErrNotFound{"not_found"};`); errors compare by the
// address of their id, never by text, so wrapping keeps them recognisable.
struct ErrorId {
  const char* text;
};

// Error is the project-wide error value: an optional identity plus the text a
// person (or a client, for reason words) reads. Wrap("open db") turns "timeout"
// into "open db: timeout" and keeps the identity of the cause.
class Error {
 public:
  Error() = default;
  // Implicit on purpose: `return kErrNotFound;` reads like the fixed value it is.
  Error(const ErrorId& id) : id_(&id), text_(id.text) {}  // NOLINT

  static Error Msg(std::string text) {
    Error e;
    e.text_ = std::move(text);
    return e;
  }

  // An error that is `id` but reads `text` (e.g. a not-exist error that names
  // the path).
  static Error Of(const ErrorId& id, std::string text) {
    Error e(id);
    e.text_ = std::move(text);
    return e;
  }

  [[nodiscard]] Error Wrap(std::string_view context) const {
    Error e = *this;
    std::string t;
    t.reserve(context.size() + 2 + text_.size());
    t.append(context).append(": ").append(text_);
    e.text_ = std::move(t);
    return e;
  }

  [[nodiscard]] bool Is(const ErrorId& id) const { return id_ == &id; }
  [[nodiscard]] const ErrorId* Id() const { return id_; }
  [[nodiscard]] const std::string& Text() const { return text_; }

 private:
  const ErrorId* id_ = nullptr;
  std::string text_;
};

inline bool operator==(const Error& e, const ErrorId& id) { return e.Is(id); }

// Called by boost::system::result::value() on an error; found by ADL.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;
using Status = boost::system::result<void, Error>;

inline Status Ok() { return {}; }

}  // namespace kestrune
