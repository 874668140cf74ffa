#pragma once

// Typed reading of signed documents (channel state, posts, comments, group
// state) into their records. The rules are the record codec's (codec.h):
// exactly one value, an object or null; members by exact name, else ignoring
// case; unknown members ignored; the last of repeated members wins; null or a
// missing member leaves the field empty; text fields take only strings,
// integer fields only numbers without fraction or exponent within range,
// booleans only true/false, lists only arrays of valid elements (a null
// element becomes an empty one). Any failure is the store's "bad_json".

#include <string_view>

#include "lib/base/error.h"
#include "lib/json/codec.h"

namespace kestrune::json {

inline constexpr ErrorId kErrBadJson{"bad_json"};

template <JsonRecord T>
Result<T> ReadTyped(std::string_view text) {
  auto r = Decode<T>(text);
  if (!r) return Error(kErrBadJson);
  return r;
}

}  // namespace kestrune::json
