#pragma once

// Outgoing HTTP/1.1 requests, one per connection: plain http, or https with
// the server's certificate verified against the system trust store and its
// name. The whole exchange (resolving, connecting, the TLS handshake,
// writing and reading) stays within one time limit.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"

namespace kestrune::httpclient {

struct Url {
  bool https = false;
  std::string host;  // without brackets for an IPv6 literal
  std::string port;  // 80 or 443 when the URL names none
  std::string target = "/";
};

// Absolute http:// and https:// URLs; user info and fragments are refused.
Result<Url> ParseUrl(std::string_view url);
// True when `host` is a loopback address literal (127.0.0.0/8, ::1 or the
// IPv4-mapped form of the former); names are never trusted to be local.
bool IsLoopbackHost(std::string_view host);

struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string body;  // empty unless read
};

struct Options {
  std::chrono::milliseconds limit{5000};
  // Read the answer's body (at most this many bytes) or only its status.
  bool read_body = true;
  size_t max_body = size_t{1} << 20;
  // Trust these PEM certificates instead of the system store (tests).
  std::string ca_pem;
};

// Sends `req` and returns the answer, whatever its status. Errors are
// transport failures; a time-out reads "http: request timed out".
boost::asio::awaitable<Result<Response>> Send(Request req, Options options = {});

}  // namespace kestrune::httpclient
