#include "internal/adminapi/server.h"

#include <sys/socket.h>

#include <atomic>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/adminapi/handlers.h"
#include "lib/limits/refusals.h"
#include "lib/log/log.h"

namespace kestrune::adminapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A client must send its request headers within this, and the body within
// the second limit after them.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kBodyTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// An idle keep-alive connection is closed after this.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr uint32_t kHeaderLimit = 16 * 1024;
constexpr uint64_t kBodyLimit = 64 * 1024;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One connection as the accept loop sees it: whether it waits for a
// request (idle, since when) and its descriptor while it is open, so the
// loop can end it from another thread.
struct ConnState {
  std::mutex mu;
  int fd = -1;
  bool idle = true;
  bool evicted = false;
  std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();

  void SetIdle(bool now_idle) {
    std::lock_guard lock(mu);
    idle = now_idle;
    if (now_idle) idle_since = std::chrono::steady_clock::now();
  }
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, asio::thread_pool& blocking, std::string token, Deps& deps, size_t max_connections)
      : io(io),
        blocking(blocking),
        acceptor(asio::make_strand(io)),
        handler(std::move(token), deps),
        max_connections(std::max<size_t>(max_connections, 1)) {}

  asio::awaitable<void> Accept();
  asio::awaitable<void> ServeConn(tcp::socket socket, std::shared_ptr<ConnState> state);
  asio::awaitable<Response> Run(Request req);
  // Makes room for one more connection: true when there was room, or when
  // the connection idle longest was told to end.
  bool MakeRoom();
  void Forget(const std::shared_ptr<ConnState>& state);

  asio::io_context& io;
  asio::thread_pool& blocking;
  tcp::acceptor acceptor;
  Handler handler;
  const size_t max_connections;
  std::mutex conns_mu;
  std::list<std::shared_ptr<ConnState>> conns;
  size_t live = 0;  // connections in `conns` not yet told to end
};

Server::Server(asio::io_context& io, asio::thread_pool& blocking, std::string token, Deps& deps,
               size_t max_connections)
    : impl_(std::make_shared<Impl>(io, blocking, std::move(token), deps, max_connections)) {}

Server::~Server() { Close(); }

namespace {

// "host:port", "[v6]:port" or ":port".
Result<tcp::endpoint> ParseAddr(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error::Msg("address " + addr + ": missing port");
  std::string host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(port_text, &used);
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (...) {
    return Error::Msg("address " + addr + ": invalid port");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<uint16_t>(port));
  asio::io_context io;
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, port_text, ec);
  if (ec || found.empty()) return Error::Msg("address " + addr + ": " + (ec ? ec.message() : "no address"));
  return found.begin()->endpoint();
}

}  // namespace

Status Server::Listen(const std::string& addr) {
  auto ep = ParseAddr(addr);
  if (!ep) return ep.error();
  boost::system::error_code ec;
  auto& acc = impl_->acceptor;
  acc.open(ep->protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return Error::Msg("listen tcp " + addr + ": " + ec.message());
  }
  return Ok();
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Serve() {
  asio::co_spawn(
      impl_->acceptor.get_executor(), [self = impl_] { return self->Accept(); }, asio::detached);
}

void Server::ListenAndServe(const std::string& addr) {
  if (Status st = Listen(addr); !st) {
    log::Printf("admin server stopped: {}", st.error().Text());
    return;
  }
  log::Printf("admin UI listening on http://{} (bearer-protected)", addr);
  Serve();
}

void Server::Close() {
  asio::post(impl_->acceptor.get_executor(), [self = impl_] {
    boost::system::error_code ec;
    self->acceptor.close(ec);
  });
}

asio::awaitable<void> Server::Impl::Accept() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Out of file descriptors: wait a little rather than spin.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
        continue;
      }
      log::Printf("admin server stopped: {}", ec.message());
      co_return;
    }
    if (!MakeRoom()) {
      limits::Refused(limits::Refusal::kAdminConnections);
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto state = std::make_shared<ConnState>();
    state->fd = socket.native_handle();
    {
      std::lock_guard lock(conns_mu);
      conns.push_back(state);
      ++live;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(
        ex, [self, s = std::move(socket), state]() mutable { return self->ServeConn(std::move(s), state); },
        [self, state](std::exception_ptr) { self->Forget(state); });
  }
}

// At the cap, the connection that has waited longest for a request is
// ended, so a probe always gets in while the node is healthy: idle
// keep-alive connections and clients that never finish their request
// cannot hold the listener. Connections with a request in progress are
// never cut; when every one is busy, the newcomer is refused.
bool Server::Impl::MakeRoom() {
  std::lock_guard lock(conns_mu);
  if (live < max_connections) return true;
  std::shared_ptr<ConnState> oldest;
  auto oldest_since = std::chrono::steady_clock::time_point::max();
  for (const auto& c : conns) {
    std::lock_guard cl(c->mu);
    if (c->idle && !c->evicted && c->fd >= 0 && c->idle_since < oldest_since) {
      oldest = c;
      oldest_since = c->idle_since;
    }
  }
  if (!oldest) return false;
  {
    std::lock_guard cl(oldest->mu);
    oldest->evicted = true;
    // Its pending read ends at once; the descriptor stays open (and ours)
    // until its own coroutine closes it, which clears `fd` first.
    ::shutdown(oldest->fd, SHUT_RDWR);
  }
  --live;
  limits::Refused(limits::Refusal::kAdminIdleClosed);
  return true;
}

void Server::Impl::Forget(const std::shared_ptr<ConnState>& state) {
  std::lock_guard lock(conns_mu);
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (*it == state) {
      conns.erase(it);
      break;
    }
  }
  std::lock_guard cl(state->mu);
  if (!state->evicted) --live;
  state->fd = -1;
}

asio::awaitable<Response> Server::Impl::Run(Request req) {
  // Handlers wait for the disk: never on a network thread.
  auto work = [this, req = std::move(req)]() -> asio::awaitable<Response> { co_return handler.Handle(req); };
  Response r = co_await asio::co_spawn(blocking, std::move(work), asio::use_awaitable);
  co_return r;
}

asio::awaitable<void> Server::Impl::ServeConn(tcp::socket socket, std::shared_ptr<ConnState> state) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  // The descriptor is closed when `stream` goes; the accept loop must not
  // touch it from then on.
  struct ForgetFd {
    ConnState& s;
    ~ForgetFd() {
      std::lock_guard lock(s.mu);
      s.fd = -1;
    }
  } forget_fd{*state};
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream.expires_after(first ? kHeaderTimeout : kIdleTimeout);
    first = false;
    // Until the whole request is in, the connection counts as idle: one
    // that sends slowly is the first to go when the listener is full.
    state->SetIdle(true);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    boost::system::error_code ec = hec;
    if (!ec) {
      stream.expires_after(kBodyTimeout);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
      ec = bec;
    }
    state->SetIdle(false);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        break;
      }
      http::status status = http::status::bad_request;
      if (ec == http::error::header_limit) status = http::status::request_header_fields_too_large;
      if (ec == http::error::body_limit) status = http::status::payload_too_large;
      http::response<http::string_body> res{status, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::connection, "close");
      res.body() = std::to_string(res.result_int()) + " " + std::string(res.reason()) + "\n";
      res.prepare_payload();
      stream.expires_after(kWriteTimeout);
      co_await http::async_write(stream, res, kTuple);
      break;
    }
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.authorization = std::string(msg[http::field::authorization]);
    req.body = std::move(msg.body());
    const bool keep_alive = msg.keep_alive();
    const unsigned version = msg.version();

    Response out = co_await Run(std::move(req));
    http::response<http::string_body> res{static_cast<http::status>(out.status), version};
    res.set(http::field::content_type, out.content_type);
    for (const auto& [name, value] : out.headers) res.set(name, value);
    res.body() = std::move(out.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    stream.expires_after(kWriteTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace kestrune::adminapi
