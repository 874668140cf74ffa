#pragma once

// The gateway's HTTP side: the per-(node, token) rate limiter, the handler of
// the three endpoints, and the HTTP/1.1 listener that feeds it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cmd/wakegate/allowlist.h"
#include "cmd/wakegate/fcm.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace boost::asio {
class io_context;
}

namespace kestrune::wakegate {

// At most `per_minute` allowed requests per key in any 60-second window; a
// limit of zero or less refuses everything. Refused requests do not count.
// A key's entry stays once created and is pruned only when the key is used
// again.
class Limiter {
 public:
  Limiter(int64_t per_minute, const Clock& clock) : per_minute_(per_minute), clock_(clock) {}
  bool Allow(const std::string& key);

 private:
  const int64_t per_minute_;
  const Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<Clock::TimePoint>> allowed_;
};

struct HttpRequest {
  std::string path;       // the target without its query
  std::string admin_key;  // the X-Admin-Key header
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string content_type;
  std::string body;
};

// /wake, /admin/allowlist and /healthz, whatever the method; everything else
// is 404.
class Handler {
 public:
  // An empty `admin_key` disables /admin/allowlist.
  Handler(Allowlist& allowlist, Limiter& limiter, FcmClient& sender, const Clock& clock, std::string_view admin_key);

  boost::asio::awaitable<HttpReply> Handle(HttpRequest req);

  // How far a request's ts may be from the gateway's clock, either way.
  static constexpr int64_t kReplayWindowSec = 300;

 private:
  boost::asio::awaitable<HttpReply> Wake(std::string body);
  HttpReply ChangeAllowlist(const HttpRequest& req);

  Allowlist& allowlist_;
  Limiter& limiter_;
  FcmClient& sender_;
  const Clock& clock_;
  bool admin_enabled_;
  // The key's SHA-256, so that a guess is compared in constant time and
  // whatever its length.
  std::array<uint8_t, 32> admin_digest_{};
};

// What one client may hold of the server. Each open connection is a
// descriptor (and, while its wake is pushed, a second one out), and one
// that sends nothing, or sends its request a byte at a time, would hold them
// for ever: every phase of a request has a deadline, and connections beyond
// the cap are answered 503 at once instead of waiting in the kernel's queue
// (where /healthz would wait behind them); /healthz itself is answered there
// as usual.
struct ServerLimits {
  size_t max_conns = 512;
  // From the connection's start, or from the first byte of a later request,
  // to the end of the headers.
  std::chrono::seconds header{10};
  // From the end of the headers to the end of the body.
  std::chrono::seconds body{10};
  // A kept-alive connection waiting for its next request.
  std::chrono::seconds idle{10};
};

// The HTTP/1.1 server: one coroutine per connection on its own strand,
// keep-alive, deadlines and a connection cap as in ServerLimits, bodies up
// to 64 KiB.
class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, Handler& handler, ServerLimits limits = {});
  // Closes the listening socket; only while `io` is not running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port": an empty host is every address, a name is resolved,
  // an IPv6 literal is in brackets; port 0 picks a free port.
  Status Listen(std::string_view address);
  uint16_t Port() const;
  // Accepts connections until accepting fails for good; then calls
  // `on_failure` once, with the reason.
  void Serve(std::function<void(Error)> on_failure);

  static constexpr size_t kMaxBody = 64 * 1024;
  // Connections over the cap still being answered (within a second); any
  // more are closed unanswered.
  static constexpr size_t kMaxRefusing = 64;

  // Client connections open now (within the cap).
  size_t OpenConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune::wakegate
