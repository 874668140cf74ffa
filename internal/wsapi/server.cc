#include "internal/wsapi/server.h"

#include <sodium.h>

#include <atomic>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "internal/crypto/keys.h"
#include "internal/protocol/errors.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "internal/wsapi/handler.h"
#include "internal/wsapi/handler_invite.h"
#include "internal/wsapi/handler_revocation.h"
#include "internal/wsapi/safeconn.h"
#include "lib/base/encoding.h"
#include "lib/json/codec.h"
#include "lib/log/log.h"

namespace kestrune::wsapi {

namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

constexpr auto kAuthTimeout = 10s;
constexpr auto kRefusalFlushLimit = 5s;

// "ip:port" as a client address, with IPv4-mapped IPv6 shown as IPv4.
std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool HeaderHasToken(std::string_view value, std::string_view token) {
  // Comma-separated list, tokens compared without regard to case.
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = value.substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    pos = comma + 1;
  }
  return false;
}

template <class Body>
http::response<http::string_body> PlainResponse(const http::request<Body>& req, http::status status,
                                                std::string body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Checks the WebSocket opening handshake (RFC 6455 section 4.2.1); returns
// the refusal to send, if any.
template <class Body>
std::optional<http::response<http::string_body>> CheckUpgrade(const http::request<Body>& req) {
  auto bad = [&](std::string text) { return PlainResponse(req, http::status::bad_request, std::move(text) + "\n"); };
  if (!HeaderHasToken(req[http::field::connection], "upgrade")) {
    return bad("Bad Request: websocket: 'upgrade' token not found in 'Connection' header");
  }
  if (!HeaderHasToken(req[http::field::upgrade], "websocket")) {
    return bad("Bad Request: websocket: 'websocket' token not found in 'Upgrade' header");
  }
  if (req.method() != http::verb::get) {
    auto res = PlainResponse(req, http::status::method_not_allowed, "Method Not Allowed\n");
    res.set(http::field::allow, "GET");
    return res;
  }
  if (req[http::field::sec_websocket_version] != "13") {
    auto res = bad("Bad Request: websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
    res.set(http::field::sec_websocket_version, "13");
    return res;
  }
  const auto key = req[http::field::sec_websocket_key];
  auto decoded = Base64StdDecode(key);
  if (key.empty() || !decoded || decoded->size() != 16) {
    return bad("Bad Request: websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
               "encoded value of 16-byte length");
  }
  return std::nullopt;
}

// The key text of a valid "auth" answer to `nonce`, exactly as the client
// sent it; nothing when any check fails.
std::optional<std::string> CheckAuthResponse(std::string_view message, std::string_view nonce) {
  auto frame = protocol::DecodeFrame(message);
  if (!frame || frame->type != "auth") return std::nullopt;
  auto resp = protocol::DecodePayload<protocol::AuthResponse>(frame->payload);
  if (!resp) return std::nullopt;
  auto pub = crypto::DecodePublicKey(resp->pubkey);
  if (!pub) return std::nullopt;
  if (resp->nonce.size() != nonce.size() || sodium_memcmp(resp->nonce.data(), nonce.data(), nonce.size()) != 0) {
    return std::nullopt;
  }
  // The signed bytes are the nonce text, not the 16 bytes it encodes.
  const ByteView sig = resp->sig ? ByteView(*resp->sig) : ByteView();
  if (!crypto::Verify(*pub, AsBytes(nonce), sig)) return std::nullopt;
  return std::move(resp->pubkey);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, asio::thread_pool& blocking, ServerConfig config) : io(io), acceptor(io) {
    deps.config = std::move(config);
    deps.blocking = &blocking;
    if (deps.config.invites) deps.invites = std::make_shared<InviteHandler>(deps.config.invites);
    if (deps.config.revocations) deps.revocations = std::make_shared<RevocationHandler>(deps.config.revocations);
    read_limit = deps.config.ws_read_limit > 0 ? static_cast<uint64_t>(deps.config.ws_read_limit)
                                               : static_cast<uint64_t>(kDefaultReadLimit);
  }

  // HTTP connections not yet upgraded, so shutdown can close the idle ones.
  struct HttpConn {
    beast::tcp_stream* stream;
    bool idle;
  };

  asio::awaitable<void> Accept();
  asio::awaitable<void> ServeHttp(tcp::socket socket);
  asio::awaitable<void> ServeWebSocket(std::shared_ptr<SafeConn> conn, std::string client_ip);
  asio::awaitable<void> RunSession(std::shared_ptr<SafeConn> conn, std::string client_ip);
  asio::awaitable<std::optional<std::string>> AuthHandshake(SafeConn& conn);
  asio::awaitable<void> Refuse(SafeConn& conn, std::string frame);
  bool IsBanned(const std::string& key);

  asio::io_context& io;
  tcp::acceptor acceptor;
  SessionDeps deps;
  uint64_t read_limit;
  std::atomic<bool> stopping{false};
  std::mutex conns_mu;
  std::list<HttpConn> conns;
};

Server::Server(asio::io_context& io, asio::thread_pool& blocking, ServerConfig config)
    : impl_(std::make_shared<Impl>(io, blocking, std::move(config))) {}

Server::~Server() = default;

Status Server::Listen(int64_t port) {
  if (port < 0 || port > 65535) return Error::Msg(fmt::format("listen tcp :{}: invalid port", port));
  boost::system::error_code ec;
  auto& acc = impl_->acceptor;
  // Prefer one dual-stack socket; fall back to IPv4 where IPv6 is missing.
  tcp::endpoint ep(tcp::v6(), static_cast<uint16_t>(port));
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    acc.close(ec);
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
    acc.open(ep.protocol(), ec);
  }
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return Error::Msg(fmt::format("listen tcp :{}: {}", port, ec.message()));
  }
  return Ok();
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Serve() {
  asio::co_spawn(impl_->acceptor.get_executor(), [impl = impl_]() { return impl->Accept(); }, asio::detached);
}

void Server::Shutdown() {
  impl_->stopping = true;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  std::lock_guard lock(impl_->conns_mu);
  for (auto& c : impl_->conns) {
    if (!c.idle) continue;
    beast::tcp_stream* s = c.stream;
    asio::post(s->get_executor(), [s] { s->socket().close(); });
  }
}

asio::awaitable<void> Server::Impl::Accept() {
  auto self = shared_from_this();
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of file descriptors and the like: back off instead of spinning.
      asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, [self, s = std::move(socket)]() mutable { return self->ServeHttp(std::move(s)); },
                   asio::detached);
  }
}

asio::awaitable<void> Server::Impl::ServeHttp(tcp::socket socket) {
  auto self = shared_from_this();
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  const std::string client_ip = FormatEndpoint(remote);
  socket.set_option(tcp::no_delay(true), ec);

  beast::tcp_stream stream(std::move(socket));
  std::list<HttpConn>::iterator track;
  {
    std::lock_guard lock(conns_mu);
    if (stopping) co_return;
    track = conns.insert(conns.end(), HttpConn{&stream, true});
  }
  auto untrack = [&] {
    std::lock_guard lock(conns_mu);
    conns.erase(track);
  };

  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(1 << 20);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(conns_mu);
      track->idle = false;
    }
    if (rec) {
      if (rec != http::error::end_of_stream && rec != asio::error::eof && rec != asio::error::operation_aborted &&
          rec != asio::error::bad_descriptor && rec != asio::error::connection_reset) {
        http::response<http::string_body> res{http::status::bad_request, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::connection, "close");
        res.body() = "400 Bad Request";
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    auto req = parser.release();
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != "/ws") {
      auto res = PlainResponse(req, http::status::not_found, "404 page not found\n");
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive() || stopping) break;
      std::lock_guard lock(conns_mu);
      track->idle = true;
      continue;
    }
    if (auto refusal = CheckUpgrade(req)) {
      refusal->keep_alive(false);
      co_await http::async_write(stream, *refusal, asio::as_tuple(asio::use_awaitable));
      break;
    }

    // Upgrade. From here the connection belongs to the WebSocket session and
    // is no longer part of the HTTP server's shutdown.
    untrack();
    WsStream ws(std::move(stream));
    ws.read_message_max(read_limit);
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                  false});
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    // The session runs as a coroutine of its own, so that this frame, the
    // HTTP read buffer and the upgrade request are not kept for the whole
    // life of the connection.
    auto conn = std::make_shared<SafeConn>(std::move(ws));
    auto ex = conn->Stream().get_executor();
    asio::co_spawn(
        ex, [self, conn, ip = client_ip]() mutable { return self->RunSession(std::move(conn), std::move(ip)); },
        asio::detached);
    co_return;
  }
  untrack();
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

asio::awaitable<void> Server::Impl::Refuse(SafeConn& conn, std::string frame) {
  // Let the refusal reach the client before the connection goes, but never
  // wait on a client that does not read.
  asio::steady_timer limit(co_await asio::this_coro::executor, kRefusalFlushLimit);
  limit.async_wait([&conn](const boost::system::error_code& ec) {
    if (!ec) conn.Close();
  });
  if (co_await conn.Send(std::move(frame))) co_await conn.Flush();
  limit.cancel();
}

asio::awaitable<std::optional<std::string>> Server::Impl::AuthHandshake(SafeConn& conn) {
  uint8_t raw[16];
  randombytes_buf(raw, sizeof raw);
  const std::string nonce = Base64UrlEncode(raw);
  // Frames are built into locals before co_await: temporaries inside a
  // co_await expression are mishandled by some compilers.
  protocol::AuthChallenge challenge;
  challenge.nonce = nonce;
  std::string challenge_frame = protocol::EncodeFrame("auth_challenge", challenge);
  if (!co_await conn.Send(std::move(challenge_frame))) co_return std::nullopt;

  // The deadline closes the connection; a read that still completed after
  // it fired does not count.
  bool expired = false;
  asio::steady_timer deadline(co_await asio::this_coro::executor, kAuthTimeout);
  deadline.async_wait([&conn, &expired](const boost::system::error_code& ec) {
    if (ec) return;
    expired = true;
    conn.Close();
  });
  beast::flat_buffer buffer;
  auto [ec, n] = co_await conn.Stream().async_read(buffer, asio::as_tuple(asio::use_awaitable));
  deadline.cancel();
  if (ec || expired) co_return std::nullopt;

  const std::string message = beast::buffers_to_string(buffer.data());
  auto key = CheckAuthResponse(message, nonce);
  if (!key) {
    std::string refusal = protocol::ErrorFrame("auth failed");
    co_await Refuse(conn, std::move(refusal));
    co_return std::nullopt;
  }
  std::string ack = protocol::EncodeFrame("ack");
  if (!co_await conn.Send(std::move(ack))) co_return std::nullopt;
  co_return key;
}

bool Server::Impl::IsBanned(const std::string& key) {
  if (!deps.config.is_banned) return false;
  auto banned = deps.config.is_banned(key);
  if (!banned) {
    log::Printf("banlist check failed for {}: {}", key, banned.error().Text());
    return false;
  }
  return *banned;
}

asio::awaitable<void> Server::Impl::RunSession(std::shared_ptr<SafeConn> conn, std::string client_ip) {
  co_await ServeWebSocket(conn, std::move(client_ip));
  conn->Close();
}

asio::awaitable<void> Server::Impl::ServeWebSocket(std::shared_ptr<SafeConn> conn, std::string client_ip) {
  auto key = co_await AuthHandshake(*conn);
  if (!key) co_return;
  if (IsBanned(*key)) {
    std::string refusal = protocol::ErrorFrame("banned");
    co_await Refuse(*conn, std::move(refusal));
    co_return;
  }
  Session session(deps, conn, std::move(*key), std::move(client_ip));
  co_await session.Run();
}

}  // namespace kestrune::wsapi
