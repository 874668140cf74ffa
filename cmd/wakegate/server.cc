#include "cmd/wakegate/server.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "lib/base/encoding.h"
#include "lib/json/codec.h"
#include "lib/log/log.h"

namespace kestrune::wakegate {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kTeardownLinger = 5s;
// Writing one answer; answers are small, so only a client that reads
// nothing at all takes this long.
constexpr auto kWriteLimit = 10s;
// An over-cap connection: its 503 written and its request drained.
constexpr auto kRefuseLinger = 1s;
constexpr auto kWindow = 60s;
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// The node writes relay_pubkey, sig, token, ts; any order is read, unknown
// members are ignored.
struct WakeRequest {
  std::string token;
  int64_t ts = 0;
  std::string sig;
  std::string relay_pubkey;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("token", &WakeRequest::token), json::Field("ts", &WakeRequest::ts),
                      json::Field("sig", &WakeRequest::sig), json::Field("relay_pubkey", &WakeRequest::relay_pubkey));
};

struct AllowlistChange {
  std::vector<std::string> add;
  std::vector<std::string> remove;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("add", &AllowlistChange::add), json::Field("remove", &AllowlistChange::remove));
};

HttpReply Text(int status, std::string_view text) {
  HttpReply reply{status, std::string(kTextType), std::string(text)};
  reply.body += '\n';
  return reply;
}

std::array<uint8_t, 32> Sha256(std::string_view text) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return digest;
}

// |a - b| without overflow for any two int64 values.
uint64_t Distance(int64_t a, int64_t b) {
  return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
               : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

bool Limiter::Allow(const std::string& key) {
  const Clock::TimePoint now = clock_.Now();
  const Clock::TimePoint cutoff = now - kWindow;
  std::lock_guard lock(mu_);
  auto& times = allowed_[key];
  times.erase(times.begin(), std::find_if(times.begin(), times.end(), [&](auto t) { return t > cutoff; }));
  if (static_cast<int64_t>(times.size()) >= per_minute_) return false;
  times.push_back(now);
  return true;
}

Handler::Handler(Allowlist& allowlist, Limiter& limiter, FcmClient& sender, const Clock& clock,
                 std::string_view admin_key)
    : allowlist_(allowlist), limiter_(limiter), sender_(sender), clock_(clock), admin_enabled_(!admin_key.empty()) {
  // Hashing and verifying need no random source, so a failure here (none
  // available) changes nothing for them.
  [[maybe_unused]] const bool sodium_ready = sodium_init() >= 0;
  if (admin_enabled_) admin_digest_ = Sha256(admin_key);
}

asio::awaitable<HttpReply> Handler::Handle(HttpRequest req) {
  if (req.path == "/wake") {
    HttpReply reply = co_await Wake(std::move(req.body));
    co_return reply;
  }
  if (req.path == "/admin/allowlist") co_return ChangeAllowlist(req);
  if (req.path == "/healthz") co_return HttpReply{200, "application/json", R"({"ok":true})"};
  co_return Text(404, "404 page not found");
}

// The checks run in this order and the first failure answers; the cheap
// allowlist lookup goes before any decoding or signature work.
asio::awaitable<HttpReply> Handler::Wake(std::string body) {
  auto req = json::Decode<WakeRequest>(body);
  if (!req) co_return Text(400, "bad json");
  if (!allowlist_.Has(req->relay_pubkey)) co_return Text(401, "unauthorized relay");
  auto pubkey = Base64UrlDecode(req->relay_pubkey);
  if (!pubkey || pubkey->size() != crypto_sign_PUBLICKEYBYTES) co_return Text(400, "bad relay pubkey");
  auto sig = Base64UrlDecode(req->sig);
  if (!sig) co_return Text(400, "bad sig encoding");
  if (Distance(clock_.UnixSeconds(), req->ts) > static_cast<uint64_t>(kReplayWindowSec)) {
    co_return Text(401, "replay outside window");
  }
  const std::string signed_bytes = req->token + "|" + std::to_string(req->ts);
  if (sig->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                  signed_bytes.size(), pubkey->data()) != 0) {
    co_return Text(401, "bad sig");
  }
  if (!limiter_.Allow(req->relay_pubkey + "|" + req->token)) co_return Text(429, "rate limited");

  std::string token = std::move(req->token);
  Status sent = co_await sender_.Send(std::move(token));
  if (sent) co_return HttpReply{202, "", ""};
  if (sent.error().Is(kErrTokenUnregistered)) co_return Text(410, "token invalid");
  co_return Text(502, "fcm error");
}

HttpReply Handler::ChangeAllowlist(const HttpRequest& req) {
  if (!admin_enabled_) return Text(401, "admin disabled");
  const auto digest = Sha256(req.admin_key);
  if (sodium_memcmp(digest.data(), admin_digest_.data(), digest.size()) != 0) return Text(401, "unauthorized");
  auto change = json::Decode<AllowlistChange>(req.body);
  if (!change) return Text(400, "bad json");
  for (auto& key : change->add) allowlist_.Add(std::move(key));
  for (const auto& key : change->remove) allowlist_.Remove(key);
  return HttpReply{204, "", ""};
}

struct HttpServer::Impl {
  Impl(asio::io_context& io, Handler& handler, ServerLimits limits)
      : io(io), handler(handler), limits(limits), acceptor(io) {}

  // Static, holding the server by a shared pointer: a coroutine may start
  // after the HttpServer that spawned it is gone.
  static asio::awaitable<void> Accept(std::shared_ptr<Impl> self, std::function<void(Error)> on_failure);
  static asio::awaitable<void> ServeConnection(std::shared_ptr<Impl> self, tcp::socket socket);
  static asio::awaitable<void> Refuse(std::shared_ptr<Impl> self, tcp::socket socket);

  asio::io_context& io;
  Handler& handler;
  const ServerLimits limits;
  tcp::acceptor acceptor;
  // Only the accept loop adds to these, so a check and an add cannot race
  // with another add; the connections' coroutines take their place back.
  std::atomic<size_t> open{0};
  std::atomic<size_t> refusing{0};
};

namespace {

using Response = http::response<http::string_body>;

Response MakeResponse(const HttpReply& reply, unsigned version, bool keep_alive, bool head) {
  Response res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  res.keep_alive(keep_alive);
  res.body() = reply.body;
  res.prepare_payload();
  // A HEAD answer states the length of the body it leaves out.
  if (head) res.body().clear();
  return res;
}

// Why a request could not be read, as the client is told before the
// connection closes; nullopt when there is nobody left to tell.
std::optional<HttpReply> ReadFailure(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) return Text(413, "request body too large");
  if (ec == http::error::header_limit) return Text(431, "request header fields too large");
  // The remaining parser errors are malformed requests; transport errors
  // and time-outs leave nobody to answer.
  const bool parse_error = ec.category() == http::make_error_code(http::error::end_of_stream).category();
  if (parse_error && ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return Text(400, "bad request");
  }
  return std::nullopt;
}

// One place of a connection counter, given back however the connection's
// coroutine ends.
class Place {
 public:
  explicit Place(std::atomic<size_t>& count) : count_(count) {}
  ~Place() { count_.fetch_sub(1, std::memory_order_relaxed); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  std::atomic<size_t>& count_;
};

// The rest of the client's sending is read and dropped for up to `linger`
// before the close: closing with unread input would reset the connection
// and lose the answer just written.
asio::awaitable<void> DrainAndClose(beast::tcp_stream& stream, std::chrono::seconds linger) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(linger);
  std::array<char, 4096> sink;
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
  }
  stream.close();
}

}  // namespace

// Over the cap: one request's headers within a second, answered 503, except
// for /healthz, which tells a probe that the process is alive and serving
// (turning work away is serving).
asio::awaitable<void> HttpServer::Impl::Refuse(std::shared_ptr<Impl> self, tcp::socket socket) {
  const Place place(self->refusing);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  stream.expires_after(kRefuseLinger);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    stream.close();
    co_return;
  }
  const auto& head = parser.get();
  const std::string_view target = head.target();
  HttpReply reply = Text(503, "too many connections");
  if (target.substr(0, target.find('?')) == "/healthz") {
    HttpRequest probe;
    probe.path = "/healthz";
    reply = co_await self->handler.Handle(std::move(probe));
  }
  Response res = MakeResponse(reply, head.version(), false, head.method() == http::verb::head);
  if (reply.status == 503) res.set(http::field::retry_after, "1");
  auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  co_await DrainAndClose(stream, kRefuseLinger);
}

asio::awaitable<void> HttpServer::Impl::ServeConnection(std::shared_ptr<Impl> self, tcp::socket socket) {
  const Place place(self->open);
  const ServerLimits& limits = self->limits;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // Between two requests of a kept-alive connection the client may think
    // for a while; the header deadline starts with its next byte.
    if (!first && buffer.size() == 0) {
      stream.expires_after(limits.idle);
      auto [iec, in] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (iec) break;
      buffer.commit(in);
    }
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    stream.expires_after(limits.header);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code rec = hec;
    if (!rec && !parser.is_done()) {
      stream.expires_after(limits.body);
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        auto [cec, cn] = co_await http::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
        if (cec) break;
      }
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      rec = bec;
    }
    if (rec) {
      // A time-out has closed the stream already; nobody is told.
      if (auto failure = ReadFailure(rec)) {
        Response res = MakeResponse(*failure, 11, false, false);
        stream.expires_after(kWriteLimit);
        co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    // The push's own time limits bound the handler; the client's deadlines
    // do not run while it waits for them.
    stream.expires_never();

    auto msg = parser.release();
    const std::string_view target = msg.target();
    HttpRequest req;
    req.path = std::string(target.substr(0, target.find('?')));
    req.admin_key = std::string(msg["X-Admin-Key"]);
    req.body = std::move(msg.body());
    HttpReply reply = co_await self->handler.Handle(std::move(req));
    Response res = MakeResponse(reply, msg.version(), msg.keep_alive(), msg.method() == http::verb::head);
    stream.expires_after(kWriteLimit);
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  // The client may still be sending (the rest of a body refused as too
  // large).
  co_await DrainAndClose(stream, kTeardownLinger);
}

asio::awaitable<void> HttpServer::Impl::Accept(std::shared_ptr<Impl> self, std::function<void(Error)> on_failure) {
  auto& acceptor = self->acceptor;
  auto backoff = 5ms;
  for (;;) {
    // Each connection runs on a strand of its own.
    const auto strand = asio::make_strand(self->io);
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!IsTemporaryAcceptError(ec)) {
        on_failure(Error::Msg(fmt::format("accept: {}", ec.message())));
        co_return;
      }
      // Out of descriptors and the like: wait for some to come back.
      asio::steady_timer pause(acceptor.get_executor(), backoff);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    auto ex = socket.get_executor();
    asio::awaitable<void> serve;
    if (self->open.load(std::memory_order_relaxed) < self->limits.max_conns) {
      self->open.fetch_add(1, std::memory_order_relaxed);
      serve = ServeConnection(self, std::move(socket));
    } else if (self->refusing.load(std::memory_order_relaxed) < kMaxRefusing) {
      self->refusing.fetch_add(1, std::memory_order_relaxed);
      serve = Refuse(self, std::move(socket));
    } else {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // A fault in one connection ends that connection only.
    asio::co_spawn(ex, std::move(serve), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log::Printf("wakegate: connection: unexpected error: {}", x.what());
      } catch (...) {
        log::Printf("wakegate: connection: unexpected error");
      }
    });
  }
}

HttpServer::HttpServer(asio::io_context& io, Handler& handler, ServerLimits limits)
    : impl_(std::make_shared<Impl>(io, handler, limits)) {}

size_t HttpServer::OpenConnections() const { return impl_->open.load(std::memory_order_relaxed); }

HttpServer::~HttpServer() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

Status HttpServer::Listen(std::string_view address) {
  auto fail = [&](std::string_view why) { return Error::Msg(fmt::format("listen tcp {}: {}", address, why)); };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string::npos) {
    return fail("malformed address");
  }
  const bool every_address = host.empty();

  tcp::resolver resolver(impl_->io);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(every_address ? "::" : host, port, tcp::resolver::passive, ec);
  if (ec && every_address) endpoints = resolver.resolve("0.0.0.0", port, tcp::resolver::passive, ec);
  if (ec) return fail(ec.message());

  auto& acc = impl_->acceptor;
  for (const auto& entry : endpoints) {
    const tcp::endpoint ep = entry.endpoint();
    acc.open(ep.protocol(), ec);
    // ":port" takes IPv4 and IPv6 on one socket.
    if (!ec && every_address && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return Ok();
    boost::system::error_code ignored;
    acc.close(ignored);
  }
  return fail(ec ? ec.message() : "no address");
}

uint16_t HttpServer::Port() const {
  boost::system::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::Serve(std::function<void(Error)> on_failure) {
  asio::co_spawn(impl_->acceptor.get_executor(), Impl::Accept(impl_, std::move(on_failure)), asio::detached);
}

}  // namespace kestrune::wakegate
