// The bare relay the gateway is measured against: a Beast WebSocket server
// with the same thread layout as the node (one io_context, one thread per
// core it may run on, a strand per connection) and nothing else. The first message of a
// connection is its name; every later message "<name> <anything>" is
// forwarded whole to the connection with that name. Each connection has an
// ordered write queue, as any correct server writing from several threads
// needs.
//
//   relay-baseline-server <port> [threads]     prints "listening <port>"
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(tcp::socket s) : ws(std::move(s)) {}

  void Write(std::string msg) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(msg));
    if (writing_) return;
    writing_ = true;
    asio::post(ws.get_executor(), [self = shared_from_this()] { self->Next(); });
  }

  void Next() {
    const std::string* front;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      front = &queue_.front();
    }
    ws.text(true);
    ws.async_write(asio::buffer(*front), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      {
        std::lock_guard lock(self->mu_);
        self->queue_.pop_front();
        if (ec) {
          self->queue_.clear();
          self->writing_ = false;
          return;
        }
      }
      self->Next();
    });
  }

  websocket::stream<beast::tcp_stream> ws;

 private:
  std::mutex mu_;
  std::deque<std::string> queue_;
  bool writing_ = false;
};

std::mutex g_mu;
std::unordered_map<std::string, std::shared_ptr<Conn>> g_conns;

asio::awaitable<void> Serve(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  auto conn = std::make_shared<Conn>(std::move(socket));
  auto [aec] = co_await conn->ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  beast::flat_buffer buf;
  auto [nec, nn] = co_await conn->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
  if (nec) co_return;
  const std::string name = beast::buffers_to_string(buf.data());
  buf.consume(buf.size());
  {
    std::lock_guard lock(g_mu);
    g_conns[name] = conn;
  }
  conn->Write("ok");
  for (;;) {
    auto [ec, n] = co_await conn->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::string msg = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    const auto space = msg.find(' ');
    std::shared_ptr<Conn> peer;
    {
      std::lock_guard lock(g_mu);
      auto it = g_conns.find(msg.substr(0, space));
      if (it != g_conns.end()) peer = it->second;
    }
    if (peer) peer->Write(std::move(msg));
  }
  std::lock_guard lock(g_mu);
  auto it = g_conns.find(name);
  if (it != g_conns.end() && it->second == conn) g_conns.erase(it);
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, asio::io_context& io) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    auto ex = s.get_executor();
    asio::co_spawn(ex, Serve(std::move(s)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port> [threads]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  // One thread per core this process may run on, as the node does.
  cpu_set_t set;
  CPU_ZERO(&set);
  const int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : std::max(2, usable > 0 ? usable : static_cast<int>(std::thread::hardware_concurrency()));
  asio::io_context io;
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(asio::socket_base::max_listen_connections);
  std::printf("listening %d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, Accept(acceptor, io), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
