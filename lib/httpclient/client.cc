/*
 * Sends one HTTP/1.1 request over a connection of its own, plain or TLS, and returns the status
 * and, if wanted, the body. Send parses the URL and starts Run on a new strand; Run resolves,
 * connects, does the TLS handshake for https and leaves the message itself to WriteAndRead. A
 * single deadline covers every network step: a timer bounds the resolve, and the stream's own
 * expiry bounds the rest. Failures come back as Error values, and an HTTP error status is not one
 * of them.
 */
#include "lib/httpclient/client.h"

#include <openssl/ssl.h>

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

namespace kestrune::httpclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr ErrorId kErrTimeout{"http: request timed out"};

// Ignores case. The casts matter because std::tolower is undefined for negative char values.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

Error Transport(std::string_view what, const boost::system::error_code& ec) {
  // Gives the stream's expiry the same identity as a time-out during the resolve, so callers see
  // one kind of time-out.
  if (ec == beast::error::timeout) return kErrTimeout;
  return Error::Msg(fmt::format("http: {}: {}", what, ec.message()));
}

// The trust store for https: the system's, loaded once, or the test's own.
Result<std::shared_ptr<ssl::context>> TlsContext(const std::string& ca_pem) {
  static const std::shared_ptr<ssl::context> system = [] {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    return ctx;
  }();
  if (ca_pem.empty()) return system;
  // The system's store is not loaded here, so a request with its own ca_pem trusts those
  // certificates alone.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->add_certificate_authority(asio::buffer(ca_pem), ec);
  if (ec) return Error::Msg("http: bad trust certificate: " + ec.message());
  return ctx;
}

// State shared by Run and its timer handler. Both hold a shared_ptr, so a handler that runs late
// still finds it alive.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  bool timed_out = false;
};

// Works on both the plain and the TLS stream. Run must have connected it and set its expiry, since
// no time limit is set here.
template <class Stream>
asio::awaitable<Result<Response>> WriteAndRead(Stream& stream, const Url& url, const Request& req, const Options& opt) {
  http::request<http::string_body> msg;
  msg.version(11);
  msg.method_string(req.method);
  msg.target(url.target);
  // ParseUrl stores an IPv6 host without brackets, so they are put back here. Host "::1" with port
  // 8080 gives "[::1]:8080", while a scheme's default port is left out.
  const bool v6 = url.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + url.host + "]" : url.host;
  if (url.port != (url.https ? "443" : "80")) host += ":" + url.port;
  msg.set(http::field::host, host);
  msg.set(http::field::user_agent, "kestrune");
  // set replaces a field of the same name, so the caller's headers can override the Host and
  // User-Agent above.
  for (const auto& [name, value] : req.headers) msg.set(name, value);
  msg.body() = req.body;
  // Derives Content-Length from the body, so it has to follow the body assignment.
  msg.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, msg, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return Transport("write", wec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // With read_body, a larger body makes the read fail instead of being cut short.
  parser.body_limit(opt.max_body);
  boost::system::error_code rec;
  if (opt.read_body) {
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    rec = ec;
  } else {
    // Stops after the header; an unread body is dropped with the connection when the stream is
    // destroyed.
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    rec = ec;
  }
  if (rec) co_return Transport("read", rec);
  Response out;
  out.status = static_cast<int>(parser.get().result_int());
  if (opt.read_body) out.body = std::move(parser.get().body());
  co_return out;
}

// Runs on a strand of its own, so the time-out's cancel of the resolver is
// serialised with the request's steps.
asio::awaitable<Result<Response>> Run(std::shared_ptr<Exchange> x, Url url, Request req, Options opt) {
  // An absolute time, so later steps get only what is left: with a limit of 10 s, a 3 s resolve
  // leaves 7 s.
  const auto deadline = std::chrono::steady_clock::now() + opt.limit;
  x->timer.expires_at(deadline);
  x->timer.async_wait([x](const boost::system::error_code& ec) {
    // An error here means the timer was cancelled because the resolve finished first.
    if (ec) return;
    x->timed_out = true;
    x->resolver.cancel();
  });
  auto [rec, endpoints] = co_await x->resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable));
  // Tested before rec, because a cancelled resolve reports an aborted operation and would hide the
  // real reason.
  if (x->timed_out) co_return kErrTimeout;
  // From here the stream's expiry enforces the deadline.
  x->timer.cancel();
  if (rec) co_return Transport(fmt::format("resolve {}", url.host), rec);

  auto ex = co_await asio::this_coro::executor;
  if (!url.https) {
    beast::tcp_stream stream(ex);
    stream.expires_at(deadline);
    auto [cec, ep] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return Transport("connect", cec);
    auto result = co_await WriteAndRead(stream, url, req, opt);
    co_return result;
  }

  auto ctx = TlsContext(opt.ca_pem);
  if (!ctx) co_return ctx.error();
  beast::ssl_stream<beast::tcp_stream> stream(ex, **ctx);
  boost::system::error_code ip_ec;
  (void)asio::ip::make_address(url.host, ip_ec);
  // The TLS server name extension carries host names only, so it is skipped when the host parses
  // as an IP address.
  if (ip_ec && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    co_return Error::Msg("http: cannot set the TLS server name");
  }
  stream.set_verify_mode(ssl::verify_peer);
  // verify_peer checks the certificate chain; this callback also ties the certificate to the
  // requested host. Both must be set before the handshake.
  stream.set_verify_callback(ssl::host_name_verification(url.host));
  // TLS traffic passes through this lowest layer, so its expiry covers the connect, the handshake
  // and the exchange.
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [cec, ep] =
      co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Transport("connect", cec);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return Transport("tls handshake", hec);
  auto result = co_await WriteAndRead(stream, url, req, opt);
  co_return result;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  Url url;
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos) return Error::Msg(fmt::format("http: not an absolute URL: {}", text));
  const std::string_view scheme = text.substr(0, colon);
  if (IEquals(scheme, "https")) {
    url.https = true;
  } else if (!IEquals(scheme, "http")) {
    return Error::Msg(fmt::format("http: unsupported scheme {}", scheme));
  }
  std::string_view rest = text.substr(colon + 3);
  if (rest.find('#') != std::string_view::npos) return Error::Msg("http: URL with a fragment");
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    url.target = rest[end] == '/' ? std::string(rest.substr(end)) : "/" + std::string(rest.substr(end));
  }
  if (authority.find('@') != std::string_view::npos) return Error::Msg("http: URL with user info");
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::Msg("http: bad IPv6 address in URL");
    // In "[::1]:8080" the closing bracket is at 4, so the host is "::1" and ":8080" remains for
    // the port.
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::Msg("http: bad port in URL");
      port = after.substr(1);
    }
  } else {
    const size_t c = authority.find(':');
    url.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (url.host.empty()) return Error::Msg("http: URL without a host");
  if (port.empty()) {
    url.port = url.https ? "443" : "80";
  } else {
    unsigned value = 0;
    for (char ch : port) {
      // Testing value before multiplying keeps it at 655359 or less, so a long run of digits
      // cannot wrap around.
      if (ch < '0' || ch > '9' || value > 65535) return Error::Msg("http: bad port in URL");
      value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    if (value == 0 || value > 65535) return Error::Msg("http: bad port in URL");
    // Printing the number drops leading zeros: "0443" becomes "443" and matches the default port
    // when the Host header is built.
    url.port = std::to_string(value);
  }
  return url;
}

// Accepts address literals only. No lookup is done, so the name "localhost" gives false.
bool IsLoopbackHost(std::string_view host) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

asio::awaitable<Result<Response>> Send(Request req, Options options) {
  auto url = ParseUrl(req.url);
  if (!url) co_return url.error();
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  // The resolver and timer are built on the strand that Run is spawned on, so the timer handler
  // and Run never touch timed_out at the same time.
  auto exchange = std::make_shared<Exchange>(strand);
  auto op =
      asio::co_spawn(strand, Run(exchange, std::move(*url), std::move(req), std::move(options)), asio::use_awaitable);
  auto result = co_await std::move(op);
  co_return result;
}

}  // namespace kestrune::httpclient
