#pragma once

// Signing documents the way clients do, for tests: a snapshot's signature
// covers its exact text; an item carries `sig_b64` inside, over the
// sorted-key encoding of the rest. Works with any key whose Sign(message)
// returns the 64 raw signature bytes (as a byte vector or a string).

#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/base/encoding.h"
#include "lib/json/value.h"

namespace kestrune::crypto::testing {

template <class Key>
std::string SignatureText(const Key& key, std::string_view message) {
  const auto sig = key.Sign(message);
  return Base64UrlEncode(ByteView(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()));
}

// `unsigned_doc` is a JSON object text without `sig_b64`; returns it with
// the member added last.
template <class Key>
std::string SignItem(const Key& key, std::string_view unsigned_doc) {
  auto canonical = json::ItemCanonicalForm(unsigned_doc);
  if (!canonical || unsigned_doc.empty() || unsigned_doc.back() != '}') std::abort();
  std::string out(unsigned_doc.substr(0, unsigned_doc.size() - 1));
  const bool empty = out.find_last_not_of(" \t\r\n") == out.find('{');
  out.append(empty ? "\"sig_b64\":\"" : ",\"sig_b64\":\"").append(SignatureText(key, *canonical)).append("\"}");
  return out;
}

}  // namespace kestrune::crypto::testing
