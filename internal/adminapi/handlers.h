#pragma once

// The admin HTTP API as a function of the request: the token check, the
// routes under /api/, /healthz (no token) and /metrics, and the console's
// files everywhere else. No sockets:
// the server feeds it parsed requests and writes what it returns.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/adminapi/deps.h"

namespace kestrune::adminapi {

struct Request {
  std::string method;  // "GET", "POST", …
  std::string target;  // path and query as sent
  std::string authorization;
  std::string body;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the content type
  std::string body;
};

// The policy the console's page is served with: its own scripts, styles and
// API only.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// True when `authorization` is "Bearer " followed by `token`; the time taken
// does not depend on where they differ.
bool TokenMatches(std::string_view authorization, std::string_view token);

class Handler {
 public:
  Handler(std::string token, Deps& deps) : token_(std::move(token)), deps_(deps) {}
  // May wait for the disk (store reads and writes).
  Response Handle(const Request& req);

 private:
  Response Api(const Request& req, const std::string& path);
  Response Health(const Request& req);
  Response Metrics(const Request& req);
  Response Static(const Request& req, const std::string& path);

  std::string token_;
  Deps& deps_;
};

}  // namespace kestrune::adminapi
