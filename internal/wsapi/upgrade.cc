#include "internal/wsapi/upgrade.h"

#include <fmt/format.h>

#include "lib/base/encoding.h"
#include "lib/websocket/frame.h"

namespace kestrune::wsapi {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// RFC 9110 section 5.6.2.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Field values: visible characters, blanks and obs-text (RFC 9110 section 5.5).
bool IsValueChar(unsigned char c) { return c == ' ' || c == '\t' || (c >= 0x21 && c != 0x7F); }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool HeaderHasToken(std::string_view value, std::string_view token) {
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    if (IEquals(TrimBlanks(value.substr(pos, comma - pos)), token)) return true;
    pos = comma + 1;
  }
  return false;
}

std::optional<UpgradeRefusal> CheckUpgrade(const UpgradeFields& r) {
  auto bad = [](std::string text) { return UpgradeRefusal{400, std::move(text) + "\n", {}, {}}; };
  if (!HeaderHasToken(r.connection, "upgrade")) {
    return bad("Bad Request: websocket: 'upgrade' token not found in 'Connection' header");
  }
  if (!HeaderHasToken(r.upgrade, "websocket")) {
    return bad("Bad Request: websocket: 'websocket' token not found in 'Upgrade' header");
  }
  if (!r.get) return UpgradeRefusal{405, "Method Not Allowed\n", "Allow", "GET"};
  if (r.ws_version != "13") {
    auto refusal = bad("Bad Request: websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
    refusal.header = "Sec-WebSocket-Version";
    refusal.value = "13";
    return refusal;
  }
  if (r.version != 11) return bad("Bad Request: websocket: the upgrade needs HTTP/1.1");
  if (!r.has_host) return bad("Bad Request: websocket: no 'Host' header");
  auto decoded = Base64StdDecode(r.key);
  if (r.key.empty() || !decoded || decoded->size() != 16) {
    return bad("Bad Request: websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
               "encoded value of 16-byte length");
  }
  return std::nullopt;
}

std::string UpgradeResponse(std::string_view client_key) {
  return fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: {}\r\n\r\n",
                     websocket::AcceptKey(client_key));
}

SimpleRequest ReadSimpleRequest(std::string_view bytes, size_t max_header) {
  SimpleRequest out;
  const size_t end = bytes.substr(0, max_header).find("\r\n\r\n");
  if (end == std::string_view::npos) {
    out.verdict = bytes.size() >= max_header ? SimpleRequest::Verdict::kOther : SimpleRequest::Verdict::kIncomplete;
    return out;
  }
  out.verdict = SimpleRequest::Verdict::kOther;
  const std::string_view head = bytes.substr(0, end + 2);  // every line ends with CRLF
  // Request line: method SP target SP "HTTP/1.1".
  size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return out;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return out;
  const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (line.substr(sp2 + 1) != "HTTP/1.1") return out;
  for (unsigned char c : method) {
    if (!IsTokenChar(c)) return out;
  }
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7F) return out;
  }
  UpgradeFields f;
  f.get = method == "GET";
  f.version = 11;
  bool seen_connection = false, seen_upgrade = false, seen_version = false, seen_key = false;
  for (size_t pos = eol + 2; pos < head.size(); pos = eol + 2) {
    eol = head.find("\r\n", pos);
    const std::string_view field = head.substr(pos, eol - pos);
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return out;  // also folded lines, which begin blank
    const std::string_view name = field.substr(0, colon);
    for (unsigned char c : name) {
      if (!IsTokenChar(c)) return out;
    }
    const std::string_view raw = field.substr(colon + 1);
    for (unsigned char c : raw) {
      if (!IsValueChar(c)) return out;
    }
    const std::string_view value = TrimBlanks(raw);
    auto take = [&](bool& seen, std::string_view& slot) {
      if (seen) return false;
      seen = true;
      slot = value;
      return true;
    };
    if (IEquals(name, "content-length") || IEquals(name, "transfer-encoding")) return out;
    if (IEquals(name, "host")) {
      if (f.has_host) return out;
      f.has_host = true;
    } else if (IEquals(name, "connection")) {
      if (!take(seen_connection, f.connection)) return out;
    } else if (IEquals(name, "upgrade")) {
      if (!take(seen_upgrade, f.upgrade)) return out;
    } else if (IEquals(name, "sec-websocket-version")) {
      if (!take(seen_version, f.ws_version)) return out;
    } else if (IEquals(name, "sec-websocket-key")) {
      if (!take(seen_key, f.key)) return out;
    }
  }
  out.verdict = SimpleRequest::Verdict::kSimple;
  out.size = end + 4;
  out.method = method;
  out.target = target;
  out.fields = f;
  return out;
}

}  // namespace kestrune::wsapi
