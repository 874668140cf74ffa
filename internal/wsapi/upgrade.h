#pragma once

// The WebSocket opening handshake on the server side (RFC 6455 section 4.2),
// as pure functions over the request's text: the checks and the answers, and
// a reader for the plainly formed upgrade requests clients send, which spares
// them the general HTTP parser. Requests of any other shape (a body, folded
// or repeated fields, another method or version, anything malformed) are
// left to the general parser, which answers them as it always has.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::wsapi {

// What the handshake looks at in a request.
struct UpgradeFields {
  bool get = true;          // the method is GET
  unsigned version = 11;    // HTTP/1.x as 10 or 11
  bool has_host = false;
  std::string_view connection, upgrade, ws_version, key;
};

// The answer to a request that cannot upgrade.
struct UpgradeRefusal {
  int status = 400;
  std::string text;
  // One header to add to the answer, when not empty.
  std::string_view header, value;
};

// The first check that fails, in the order clients have always seen them.
std::optional<UpgradeRefusal> CheckUpgrade(const UpgradeFields& request);

// The answer to an upgrade that passed: 101 with the accept key; no
// extension or subprotocol is ever chosen.
std::string UpgradeResponse(std::string_view client_key);

// Whether a comma-separated header value holds `token`, compared without
// regard to case.
bool HeaderHasToken(std::string_view value, std::string_view token);

// A plainly formed request at the start of `bytes`: "<token> <target>
// HTTP/1.1", header fields "name: value" with token names and no folding,
// no body (neither Content-Length nor Transfer-Encoding), none of the
// fields the handshake reads given twice, the whole head within
// `max_header` bytes.
struct SimpleRequest {
  enum class Verdict { kIncomplete, kOther, kSimple };
  Verdict verdict = Verdict::kIncomplete;
  size_t size = 0;  // the head's bytes, blank line included
  std::string_view method, target;
  UpgradeFields fields;
};
SimpleRequest ReadSimpleRequest(std::string_view bytes, size_t max_header);

}  // namespace kestrune::wsapi
