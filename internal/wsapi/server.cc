#include "internal/wsapi/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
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
#include <fmt/format.h>

#include "internal/crypto/keys.h"
#include "internal/protocol/errors.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "internal/sfu/manager.h"
#include "internal/wsapi/gateway_metrics.h"
#include "internal/wsapi/handler.h"
#include "internal/wsapi/handler_invite.h"
#include "internal/wsapi/handler_revocation.h"
#include "internal/wsapi/safeconn.h"
#include "internal/wsapi/spawn.h"
#include "internal/wsapi/upgrade.h"
#include "lib/base/encoding.h"
#include "lib/json/codec.h"
#include "lib/limits/refusals.h"
#include "lib/log/log.h"
#include "lib/websocket/frame.h"

namespace kestrune::wsapi {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

constexpr auto kAuthTimeout = 10s;
constexpr auto kRefusalFlushLimit = 5s;
// After an HTTP error: how long input is drained before the socket closes.
constexpr auto kTeardownLinger = 5s;
// Requests are small: an upgrade, or a path that is not served.
constexpr uint32_t kHeaderLimit = 16 << 10;
constexpr uint64_t kBodyLimit = 64 << 10;
// Connections taken from the listener per wake-up, beyond the first.
constexpr int kAcceptBurst = 64;
// Bytes asked of the socket per read of a request.
constexpr size_t kReadChunk = 2048;
// A request (or the next request on a kept-alive connection) must arrive
// whole within this time.
constexpr auto kHttpReadTimeout = 10s;
constexpr auto kHttpWriteTimeout = 10s;
constexpr auto kDefaultWriteStall = 30s;
// Dead peers are found by TCP keep-alive: first probe after a minute of
// silence, then every 10 seconds, given up after 6.
constexpr int kKeepAliveIdle = 60, kKeepAliveInterval = 10, kKeepAliveCount = 6;

// "ip:port" as a client address, with IPv4-mapped IPv6 shown as IPv4.
std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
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

// The handshake's checks on a request the general parser read; the refusal
// to send, if any.
template <class Body>
std::optional<http::response<http::string_body>> CheckUpgrade(const http::request<Body>& req) {
  UpgradeFields f;
  f.get = req.method() == http::verb::get;
  f.version = req.version();
  f.has_host = req.find(http::field::host) != req.end();
  f.connection = req[http::field::connection];
  f.upgrade = req[http::field::upgrade];
  f.ws_version = req[http::field::sec_websocket_version];
  f.key = req[http::field::sec_websocket_key];
  auto refusal = wsapi::CheckUpgrade(f);
  if (!refusal) return std::nullopt;
  auto res = PlainResponse(req, static_cast<http::status>(refusal->status), std::move(refusal->text));
  if (!refusal->header.empty()) res.set(refusal->header, refusal->value);
  return res;
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The key text of a valid "auth" answer to `nonce`, exactly as the client
// sent it; nothing when any check fails.
std::optional<std::string> CheckAuthResponse(std::string_view message, std::string_view nonce) {
  auto frame = protocol::DecodeFrameView(message);
  if (!frame || frame->type != "auth") return std::nullopt;
  auto resp = protocol::DecodePayload<protocol::AuthResponse>(frame->payload.text);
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

// Without a configured cap, leave room below the open-file limit for the
// stores, the peer-to-peer host and the log.
size_t DefaultMaxConnections() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 100000;
  const auto cur = static_cast<size_t>(rl.rlim_cur);
  return cur > 512 ? cur - 256 : std::max<size_t>(cur / 2, 16);
}

// No delay for small frames, and TCP keep-alive to find dead peers.
void SetConnectionOptions(int fd) {
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdle, sizeof kKeepAliveIdle);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveInterval, sizeof kKeepAliveInterval);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveCount, sizeof kKeepAliveCount);
}

// The answer to a connection over the cap, written without waiting: a client
// that does not take it loses nothing it could use.
template <class Socket>
void RefuseBusy(Socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 20\r\n\r\n503 too many clients";
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  socket.write_some(asio::buffer(kBusy), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// The status for a request that could not be read: too large, or malformed.
http::status ReadFailureStatus(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  return http::status::bad_request;
}

bool IsDisconnect(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::connection_reset || ec == beast::error::timeout;
}

// The nonce of a connection's challenge: 16 random bytes as key text.
std::string NewNonce() {
  uint8_t raw[16];
  randombytes_buf(raw, sizeof raw);
  return Base64UrlEncode(raw);
}

// The HTTP connection before the upgrade. Shutdown may close it from another
// thread (through its strand) at any time until `upgraded` is set; after that
// the stream has moved into the WebSocket and only the session closes it.
struct HttpConn {
  explicit HttpConn(tcp::socket&& socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool upgraded = false;  // strand only
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, asio::thread_pool& blocking, ServerConfig config) : io(io), acceptor(io) {
    deps.config = std::move(config);
    deps.blocking = &blocking;
    if (deps.config.invites) deps.invites = std::make_shared<InviteHandler>(deps.config.invites);
    if (deps.config.revocations) deps.revocations = std::make_shared<RevocationHandler>(deps.config.revocations);
    deps.sfu = NewSfuManager(deps.config, io.get_executor());
    read_limit = deps.config.ws_read_limit > 0 ? static_cast<uint64_t>(deps.config.ws_read_limit)
                                               : static_cast<uint64_t>(kDefaultReadLimit);
    max_connections = deps.config.max_connections > 0 ? deps.config.max_connections : DefaultMaxConnections();
    write_stall = deps.config.write_stall.count() > 0
                      ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(deps.config.write_stall)
                      : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDefaultWriteStall);
    conn_options = NewConnOptions();
  }

  // One open client connection, from accept to close. The record leaves the
  // list when the last owner lets go of the slot: the HTTP coroutine, then
  // the session's connection (which hands back its queue before it goes).
  struct Entry {
    std::function<void()> close;  // any thread
    bool idle = true;             // HTTP: waiting for the next request
    bool websocket = false;
  };
  class Slot {
   public:
    Slot(std::shared_ptr<Impl> impl, std::list<Entry>::iterator it) : impl_(std::move(impl)), it_(it) {}
    ~Slot() {
      std::lock_guard lock(impl_->mu);
      impl_->conns.erase(it_);
      impl_->changed.notify_all();
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    void Set(std::function<void()> close, bool idle, bool websocket) {
      std::lock_guard lock(impl_->mu);
      it_->close = std::move(close);
      it_->idle = idle;
      it_->websocket = websocket;
    }
    void SetIdle(bool idle) {
      std::lock_guard lock(impl_->mu);
      it_->idle = idle;
    }

   private:
    std::shared_ptr<Impl> impl_;
    std::list<Entry>::iterator it_;
  };

  asio::awaitable<void> Accept();
  // Starts serving an accepted connection, or answers 503 when the cap is
  // reached; false once the server is stopping.
  bool Admit(tcp::socket socket, const tcp::endpoint& remote);
  // A WebSocket connection once the HTTP side has upgraded it, with the
  // nonce of the challenge it was sent.
  struct Upgraded {
    std::shared_ptr<SafeConn> conn;
    std::string nonce;
  };
  // One client connection from accept to close: the HTTP requests, then,
  // after an upgrade, the session. An idle session holds this frame, the
  // session's and its wait, nothing more: the HTTP side and the handshake
  // run in coroutines of their own that are gone by then.
  asio::awaitable<void> Connection(tcp::socket socket, tcp::endpoint remote, std::shared_ptr<Slot> slot);
  // Serves HTTP requests until one upgrades (or the connection ends).
  asio::awaitable<std::optional<Upgraded>> ServeHttp(tcp::socket socket, std::shared_ptr<Slot> slot,
                                                     const std::string& client_ip);
  // Hands the connection to the WebSocket side: the answer and the challenge
  // go out, and bytes read past the request go to its reader.
  std::optional<Upgraded> Upgrade(HttpConn& conn, const std::shared_ptr<Slot>& slot, std::string_view key,
                                  beast::flat_buffer& buffer);
  // The challenge's answer and the ban check: the key, or nothing after a
  // refusal.
  asio::awaitable<std::optional<std::string>> Authenticate(SafeConn& conn, std::string nonce);
  asio::awaitable<std::optional<std::string>> AuthHandshake(SafeConn& conn, std::string nonce);
  asio::awaitable<void> Refuse(SafeConn& conn, std::string frame);
  bool IsBanned(const std::string& key);
  std::shared_ptr<SafeConn> MakeConn(tcp::socket&& socket, std::string_view already_read, std::shared_ptr<Slot> slot);
  std::shared_ptr<const SafeConnOptions> NewConnOptions();

  asio::io_context& io;
  tcp::acceptor acceptor;
  SessionDeps deps;
  uint64_t read_limit;
  size_t max_connections;
  std::chrono::steady_clock::duration write_stall;
  std::shared_ptr<const SafeConnOptions> conn_options;  // shared by every connection

  std::mutex mu;
  std::condition_variable changed;  // a connection or a hand-back ended
  std::list<Entry> conns;
  size_t requeues = 0;  // hand-backs waiting on the blocking pool
  bool stopping = false;
  // From Serve until the accept loop ends (Shutdown, or a listener error).
  std::atomic<bool> serving{false};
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
  // Accepted sockets inherit these from the listener (Linux copies the
  // listening socket's options into each connection), which saves five
  // system calls per connection.
  if (!ec) SetConnectionOptions(acc.native_handle());
  if (!ec) acc.non_blocking(true, ec);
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

size_t Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

sfu::Manager* Server::Sfu() const { return impl_->deps.sfu.get(); }

bool Server::Serving() const { return impl_->serving.load(std::memory_order_relaxed); }

void Server::Serve() {
  if (impl_->acceptor.is_open()) impl_->serving.store(true, std::memory_order_relaxed);
  SpawnLogged(impl_->acceptor.get_executor(), "http accept", [impl = impl_]() { return impl->Accept(); });
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  auto& impl = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  impl.serving.store(false, std::memory_order_relaxed);
  asio::post(impl.acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  // Closes the connections `pick` chooses. The close functions run outside
  // the lock: closing a session may drop the last owner of its connection,
  // whose slot then takes the lock to leave the list.
  auto close = [&impl](std::unique_lock<std::mutex>& lock, auto pick) {
    std::vector<std::function<void()>> closes;
    for (auto& c : impl.conns) {
      if (c.close && pick(c)) closes.push_back(c.close);
    }
    lock.unlock();
    for (auto& fn : closes) fn();
    closes.clear();
    lock.lock();
  };
  std::unique_lock lock(impl.mu);
  impl.stopping = true;
  // Idle HTTP connections go now; requests in progress may finish.
  close(lock, [](const Impl::Entry& c) { return !c.websocket && c.idle; });
  impl.changed.wait_until(lock, deadline, [&] {
    return std::none_of(impl.conns.begin(), impl.conns.end(), [](const Impl::Entry& c) { return !c.websocket; });
  });
  // Then every session: what their queues still hold goes back to the
  // router before the stores close.
  close(lock, [](const Impl::Entry&) { return true; });
  impl.changed.wait_until(lock, deadline, [&] { return impl.conns.empty() && impl.requeues == 0; });
  lock.unlock();
  if (impl.deps.sfu) impl.deps.sfu->Close();
}

asio::awaitable<void> Server::Impl::Accept() {
  auto self = shared_from_this();
  struct NotServing {
    std::atomic<bool>& serving;
    ~NotServing() { serving.store(false, std::memory_order_relaxed); }
  };
  const NotServing not_serving{serving};
  auto backoff = 5ms;
  for (;;) {
    tcp::endpoint remote;
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), remote, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of file descriptors and the like: back off instead of spinning.
      asio::steady_timer pause(co_await asio::this_coro::executor, backoff);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    if (!Admit(std::move(socket), remote)) co_return;
    // Clients that connected meanwhile are taken without another wait (the
    // listener is non-blocking): a burst of connections costs one wake-up.
    for (int i = 0; i < kAcceptBurst; ++i) {
      boost::system::error_code aec;
      tcp::socket next(asio::make_strand(io));
      acceptor.accept(next, remote, aec);
      if (aec) break;
      if (!Admit(std::move(next), remote)) co_return;
    }
  }
}

bool Server::Impl::Admit(tcp::socket socket, const tcp::endpoint& remote) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu);
    if (stopping) return false;
    if (conns.size() < max_connections) slot = std::make_shared<Slot>(shared_from_this(), conns.insert(conns.end(), Entry{}));
  }
  if (!slot) {
    limits::Refused(limits::Refusal::kClientConnections);
    RefuseBusy(socket);
    return true;
  }
  auto ex = socket.get_executor();
  SpawnLogged(ex, "client connection", Connection(std::move(socket), remote, std::move(slot)));
  return true;
}

std::shared_ptr<SafeConn> Server::Impl::MakeConn(tcp::socket&& socket, std::string_view already_read,
                                                std::shared_ptr<Slot> slot) {
  return std::make_shared<SafeConn>(std::move(socket), conn_options, std::move(slot), already_read);
}

std::shared_ptr<const SafeConnOptions> Server::Impl::NewConnOptions() {
  auto options = std::make_shared<SafeConnOptions>();
  options->write_stall = write_stall;
  options->read_limit = std::min<uint64_t>(read_limit, kAuthReadLimit);
  // Envelopes a connection took but never wrote are routed again, on the
  // blocking pool (the mailbox waits for the disk). The connection's slot
  // rides along, so Shutdown waits for the hand-back too; it also keeps
  // this server alive.
  if (router::Router* router = deps.config.router) {
    options->on_unsent = [this, router](std::vector<router::UnsentEnvelope> unsent, std::shared_ptr<void> slot) {
      {
        std::lock_guard lock(mu);
        ++requeues;
      }
      asio::post(*deps.blocking, [this, router, unsent = std::move(unsent), slot = std::move(slot)]() mutable {
        router->Requeue(std::move(unsent));
        std::lock_guard lock(mu);
        --requeues;
        changed.notify_all();
      });
    };
  }
  return options;
}

asio::awaitable<void> Server::Impl::Connection(tcp::socket socket, tcp::endpoint remote, std::shared_ptr<Slot> slot) {
  // The slot keeps this server alive as long as the connection.
  const std::string client_ip = FormatEndpoint(remote);
  std::optional<Upgraded> up;
  {
    auto http = ServeHttp(std::move(socket), slot, client_ip);
    up = co_await std::move(http);
  }
  if (!up) co_return;
  // However the session ends (an exception included: SpawnLogged logs it),
  // its connection closes, which also hands back what its queue still holds.
  // A guard, not try/catch: GCC 12 corrupted the frame of a coroutine awaited
  // inside a try block here (it crashed on resuming the awaited coroutine).
  struct CloseOnExit {
    std::shared_ptr<SafeConn> conn;
    ~CloseOnExit() { conn->Close(); }
  };
  const CloseOnExit guard{up->conn};
  std::optional<std::string> key;
  {
    auto auth = Authenticate(*up->conn, std::move(up->nonce));
    key = co_await std::move(auth);
  }
  if (!key) co_return;
  Session session(deps, up->conn, std::move(*key), client_ip);
  co_await session.Run();
}

asio::awaitable<std::optional<Server::Impl::Upgraded>> Server::Impl::ServeHttp(tcp::socket socket,
                                                                              std::shared_ptr<Slot> slot,
                                                                              const std::string& client_ip) {
  boost::system::error_code ec;

  auto conn = std::make_shared<HttpConn>(std::move(socket));
  auto ex = conn->stream.get_executor();
  slot->Set(
      [weak = std::weak_ptr<HttpConn>(conn), ex] {
        asio::post(ex, [weak] {
          if (auto c = weak.lock(); c && !c->upgraded) c->stream.close();
        });
      },
      true, false);

  beast::flat_buffer buffer;
  for (;;) {
    conn->stream.expires_after(kHttpReadTimeout);
    // Clients send plain upgrade requests; those are read without the
    // general parser, which takes every other request. A read that fails
    // here (the client went, or the time ran out) ends the connection
    // unanswered, as it does in the general parser.
    SimpleRequest simple;
    bool gone = false;
    for (;;) {
      const auto data = buffer.cdata();
      simple = ReadSimpleRequest(std::string_view(static_cast<const char*>(data.data()), data.size()), kHeaderLimit);
      if (simple.verdict != SimpleRequest::Verdict::kIncomplete) break;
      auto [rec, n] = co_await conn->stream.async_read_some(buffer.prepare(kReadChunk), asio::as_tuple(asio::use_awaitable));
      if (rec) {
        gone = true;
        break;
      }
      buffer.commit(n);
    }
    if (gone) break;
    if (simple.verdict == SimpleRequest::Verdict::kSimple && simple.fields.get && PathOf(simple.target) == "/ws" &&
        !wsapi::CheckUpgrade(simple.fields)) {
      slot->SetIdle(false);
      const std::string key(simple.fields.key);
      buffer.consume(simple.size);
      auto upgraded = Upgrade(*conn, slot, key, buffer);
      co_return upgraded;
    }

    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [rec, n] = co_await http::async_read(conn->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    slot->SetIdle(false);
    if (rec) {
      if (!IsDisconnect(rec)) {
        http::response<http::string_body> res{ReadFailureStatus(rec), 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::connection, "close");
        res.body() = fmt::format("{} {}", res.result_int(), res.reason());
        res.prepare_payload();
        conn->stream.expires_after(kHttpWriteTimeout);
        co_await http::async_write(conn->stream, res, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    auto req = parser.release();
    if (PathOf(req.target()) != "/ws") {
      auto res = PlainResponse(req, http::status::not_found, "404 page not found\n");
      conn->stream.expires_after(kHttpWriteTimeout);
      auto [wec, wn] = co_await http::async_write(conn->stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) break;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
      }
      slot->SetIdle(true);
      continue;
    }
    if (auto refusal = CheckUpgrade(req)) {
      refusal->keep_alive(false);
      conn->stream.expires_after(kHttpWriteTimeout);
      co_await http::async_write(conn->stream, *refusal, asio::as_tuple(asio::use_awaitable));
      break;
    }
    auto upgraded = Upgrade(*conn, slot, req[http::field::sec_websocket_key], buffer);
    co_return upgraded;
  }
  // The client may still be sending (the rest of a request refused as too
  // large): closing with unread input would reset the connection and lose
  // the answer. Stop sending, read and discard what comes for a while, close.
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  conn->stream.expires_after(kTeardownLinger);
  std::array<char, 4096> sink;
  for (;;) {
    auto [rec, n] = co_await conn->stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
  }
  conn->stream.close();
  co_return std::nullopt;
}

std::optional<Server::Impl::Upgraded> Server::Impl::Upgrade(HttpConn& conn, const std::shared_ptr<Slot>& slot,
                                                            std::string_view key, beast::flat_buffer& buffer) {
  // The socket moves into the session's connection; from here that is what
  // Shutdown closes. The answer and the challenge leave in one write.
  conn.upgraded = true;
  Upgraded up;
  up.nonce = NewNonce();
  std::string opening = UpgradeResponse(key);
  protocol::AuthChallenge challenge;
  challenge.nonce = up.nonce;
  opening += websocket::EncodeFrame(websocket::Opcode::kText, protocol::EncodeFrame("auth_challenge", challenge));
  static const size_t challenge_slot = FrameTypeIndex("auth_challenge");
  Gateway().frames_out.Inc(challenge_slot);
  const auto pending = buffer.cdata();
  const std::string_view already_read(static_cast<const char*>(pending.data()), pending.size());
  up.conn = MakeConn(conn.stream.release_socket(), already_read, slot);
  slot->Set([weak = std::weak_ptr<SafeConn>(up.conn)] {
    if (auto c = weak.lock()) c->Close();
  }, false, true);
  if (!up.conn->WriteRaw(std::move(opening))) return std::nullopt;
  return up;
}

asio::awaitable<void> Server::Impl::Refuse(SafeConn& conn, std::string frame) {
  // Let the refusal reach the client before the connection goes, but never
  // wait long on a client that does not read.
  const bool queued = co_await conn.Send(std::move(frame));
  if (queued) co_await conn.Flush(kRefusalFlushLimit);
}

asio::awaitable<std::optional<std::string>> Server::Impl::AuthHandshake(SafeConn& conn, std::string nonce) {
  // The challenge went out with the upgrade answer. A late answer closes
  // the connection; the read then fails like any other.
  asio::steady_timer deadline(conn.get_executor());
  deadline.expires_after(kAuthTimeout);
  deadline.async_wait([weak = std::weak_ptr<SafeConn>(conn.shared_from_this())](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->Close();
  });
  auto message = co_await conn.ReadMessage();
  deadline.cancel();
  if (!message) {
    Gateway().HandshakeFailed(HandshakeFailure::kNoAnswer);
    co_return std::nullopt;
  }
  {
    // Clients may order the keys as they like: the type is decoded.
    auto frame = protocol::DecodeFrameView(*message);
    Gateway().frames_in.Inc(frame ? FrameTypeIndex(frame->type) : kOtherFrameType);
  }

  auto key = CheckAuthResponse(*message, nonce);
  if (!key) {
    Gateway().HandshakeFailed(HandshakeFailure::kBadAnswer);
    std::string refusal = protocol::ErrorFrame("auth failed");
    co_await Refuse(conn, std::move(refusal));
    co_return std::nullopt;
  }
  std::string ack = protocol::EncodeFrame("ack");
  if (!co_await conn.Send(std::move(ack))) co_return std::nullopt;
  conn.SetReadLimit(read_limit);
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

asio::awaitable<std::optional<std::string>> Server::Impl::Authenticate(SafeConn& conn, std::string nonce) {
  auto key = co_await AuthHandshake(conn, std::move(nonce));
  if (!key) co_return std::nullopt;
  if (IsBanned(*key)) {
    Gateway().HandshakeFailed(HandshakeFailure::kBanned);
    std::string refusal = protocol::ErrorFrame("banned");
    co_await Refuse(conn, std::move(refusal));
    co_return std::nullopt;
  }
  Gateway().handshakes_ok.Inc();
  co_return key;
}

}  // namespace kestrune::wsapi
