// The per-connection write queue, on Beast's test stream (every failure
// point of a write) and on a real socket (a reader that stops).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

#include "internal/wsapi/safeconn_impl.h"

namespace kestrune::wsapi {

using TestWs = websocket::stream<TextAsBinaryStream<beast::test::stream>>;
template class BasicSafeConn<TestWs>;

namespace {

using TestConn = BasicSafeConn<TestWs>;
using namespace std::chrono_literals;

// What the client received and what the connection handed back.
struct Outcome {
  std::vector<std::string> received;
  std::vector<router::UnsentEnvelope> unsent;
  bool handshake_failed = false;
};

// A server WebSocket over a test stream joined to a client WebSocket; the
// server side fails its `fail_at`-th operation (never, when negative).
class Pair {
 public:
  Pair(asio::io_context& io, int fail_at, size_t write_size)
      : fc_(fail_at < 0 ? 1000000 : static_cast<size_t>(fail_at)),
        server_(TextAsBinaryStream<beast::test::stream>(beast::test::stream(io, fc_))),
        client_(io) {
    server_.next_layer().next_layer().connect(client_.next_layer());
    server_.next_layer().next_layer().write_size(write_size);
    bool accepted = false, shook = false;
    server_.async_accept([&](boost::system::error_code ec) {
      accepted = !ec;
      if (ec) server_.next_layer().next_layer().close();  // or the client waits for ever
    });
    client_.async_handshake("node", "/ws", [&](boost::system::error_code ec) { shook = !ec; });
    io.run();
    io.restart();
    ok_ = accepted && shook;
  }
  bool Ok() const { return ok_; }
  std::shared_ptr<TestConn> Make(SafeConnOptions options, Outcome& out) {
    options.on_unsent = [&out](std::vector<router::UnsentEnvelope> u) {
      for (auto& e : u) out.unsent.push_back(std::move(e));
    };
    return std::make_shared<TestConn>(std::move(server_), std::move(options));
  }
  // Reads whole messages until the server side is gone.
  void ReadAll(asio::io_context& io, Outcome& out) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    std::function<void()> next = [&, buffer] {
      client_.async_read(*buffer, [&, buffer](boost::system::error_code ec, size_t) {
        if (ec) return;
        out.received.push_back(beast::buffers_to_string(buffer->data()));
        buffer->consume(buffer->size());
        next();
      });
    };
    next();
    io.run();
    io.restart();
  }

 private:
  beast::test::fail_count fc_;
  TestWs server_;
  websocket::stream<beast::test::stream> client_;
  bool ok_ = false;
};

std::string Frame(char c, size_t n = 40) { return std::string(n, c); }

protocol::Envelope Env(std::string id = "id", std::string from = "sender") {
  protocol::Envelope env;
  env.id = std::move(id);
  env.from = std::move(from);
  return env;
}

// Each row queues the same mix of routed envelopes (E, request R) and plain
// frames (p), then does something to the connection.
struct Case {
  const char* name;
  size_t max_queued;
  bool close_before_writing;
  std::vector<Status> want_queue_results;  // per queued item
  std::vector<std::string> want_unsent;     // handed back, in order
};

TEST(SafeConnTest, QueueTable) {
  const Case cases[] = {
      {"all written", 1 << 20, false, {Ok(), Ok(), Ok(), Ok()}, {}},
      {"closed while queued: envelopes handed back, plain frames dropped",
       1 << 20,
       true,
       {Ok(), Ok(), Ok(), Ok()},
       {Frame('a'), Frame('b'), Frame('c')}},
      // The bound: 3 x 40 bytes fit in 120; the fourth closes the connection
      // and stays with its caller.
      {"over the bound", 120, false, {Ok(), Ok(), Ok(), kErrWriteQueueFull}, {Frame('a'), Frame('b')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair pair(io, -1, 1 << 20);
    ASSERT_TRUE(pair.Ok());
    Outcome out;
    SafeConnOptions options;
    options.max_queued_bytes = c.max_queued;
    auto conn = pair.Make(options, out);
    std::vector<Status> got;
    got.push_back(conn->WriteEnvelope(Frame('a'), Env(), false));
    got.push_back(conn->WriteMessage(Frame('p')));
    got.push_back(conn->WriteEnvelope(Frame('b'), Env(), true));
    got.push_back(conn->WriteEnvelope(Frame('c'), Env(), false));
    if (c.close_before_writing) conn->Close();
    ASSERT_EQ(got.size(), c.want_queue_results.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(static_cast<bool>(got[i]), static_cast<bool>(c.want_queue_results[i])) << i;
      if (!got[i]) {
        EXPECT_EQ(got[i].error().Text(), c.want_queue_results[i].error().Text());
      }
    }
    if (!c.close_before_writing && got.back()) {
      // Flush waits for the queue to drain; then the connection closes.
      bool flushed = false;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await conn->Flush();
        flushed = true;
        conn->Close();
      }, asio::detached);
      pair.ReadAll(io, out);
      EXPECT_TRUE(flushed);
      EXPECT_EQ(out.received, (std::vector<std::string>{Frame('a'), Frame('p'), Frame('b'), Frame('c')}));
      EXPECT_TRUE(out.unsent.empty());
    } else {
      pair.ReadAll(io, out);
      EXPECT_TRUE(out.received.empty());
      std::vector<std::string> unsent;
      for (const auto& u : out.unsent) {
        unsent.push_back(u.frame);
        EXPECT_EQ(u.is_request, u.frame == Frame('b'));
      }
      EXPECT_EQ(unsent, c.want_unsent);
    }
    EXPECT_TRUE(conn->Closed());
    EXPECT_EQ(conn->WriteEnvelope(Frame('d'), Env(), false).error().Text(), Error(kErrConnClosed).Text());
  }
}

// The senders of recently routed envelopes, by id, for acknowledgements of
// live deliveries; each is given out once, and the memory is bounded.
TEST(SafeConnTest, RemembersTheSendersOfRoutedEnvelopes) {
  asio::io_context io;
  Pair pair(io, -1, 1 << 20);
  ASSERT_TRUE(pair.Ok());
  Outcome out;
  auto conn = pair.Make({}, out);
  ASSERT_TRUE(conn->WriteEnvelope("f", Env("m1", "alice"), false));
  ASSERT_TRUE(conn->WriteMessage("plain"));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(conn->WriteEnvelope("f", Env("n" + std::to_string(i), "bob"), false));
  EXPECT_EQ(conn->TakeSender("m1"), std::nullopt) << "pushed out by 64 later ones";
  EXPECT_EQ(conn->TakeSender("n0"), "bob");
  EXPECT_EQ(conn->TakeSender("n0"), std::nullopt);
  EXPECT_EQ(conn->TakeSender("plain"), std::nullopt);
  EXPECT_EQ(conn->TakeSender(""), std::nullopt);
}

// Whichever write fails (frames span several socket writes), every envelope
// is either received whole by the client or handed back, once, in order.
TEST(SafeConnTest, EveryEnvelopeIsWrittenOrHandedBackAtEachFailurePoint) {
  const std::vector<std::string> frames = {Frame('a', 30), Frame('b', 50), Frame('c', 10), Frame('d', 70)};
  bool completed = false;
  for (int fail_at = 0; fail_at < 200 && !completed; ++fail_at) {
    SCOPED_TRACE(fail_at);
    asio::io_context io;
    Pair pair(io, fail_at, 16);
    if (!pair.Ok()) continue;  // failed during the opening handshake
    Outcome out;
    auto conn = pair.Make({}, out);
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(conn->WriteEnvelope(frames[i], Env(), i % 2 == 1));
    ASSERT_TRUE(conn->WriteMessage("plain"));
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await conn->Flush();
      conn->Close();
    }, asio::detached);
    pair.ReadAll(io, out);

    std::vector<std::string> seen;
    for (const auto& r : out.received) {
      if (r != "plain") seen.push_back(r);
    }
    for (const auto& u : out.unsent) seen.push_back(u.frame);
    EXPECT_EQ(seen, frames);
    for (const auto& u : out.unsent) {
      const size_t i = std::find(frames.begin(), frames.end(), u.frame) - frames.begin();
      EXPECT_EQ(u.is_request, i % 2 == 1);
    }
    completed = out.unsent.empty() && out.received.size() == frames.size() + 1;
  }
  EXPECT_TRUE(completed) << "never got through without a failure";
}

// A reader that stops: the socket takes nothing, so the queue is closed
// after the stall time and what it held is handed back.
TEST(SafeConnTest, StalledReaderIsClosedAndItsQueueHandedBack) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client_socket(io);
  client_socket.open(tcp::v4());
  client_socket.set_option(asio::socket_base::receive_buffer_size(16 << 10));
  client_socket.connect(acceptor.local_endpoint());
  tcp::socket server_socket = acceptor.accept();
  server_socket.set_option(asio::socket_base::send_buffer_size(16 << 10));

  WsStream server{TextAsBinaryStream<beast::tcp_stream>(beast::tcp_stream(std::move(server_socket)))};
  websocket::stream<beast::tcp_stream> client{beast::tcp_stream(std::move(client_socket))};
  server.async_accept([](boost::system::error_code ec) { ASSERT_FALSE(ec); });
  client.async_handshake("node", "/ws", [](boost::system::error_code ec) { ASSERT_FALSE(ec); });
  io.run();
  io.restart();

  std::vector<router::UnsentEnvelope> unsent;
  SafeConnOptions options;
  options.write_stall = 300ms;
  options.on_unsent = [&](std::vector<router::UnsentEnvelope> u) { unsent = std::move(u); };
  auto conn = std::make_shared<SafeConn>(std::move(server), options);
  // Far more than the socket buffers hold; the client reads none of it.
  const int kCount = 64;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(conn->WriteEnvelope(std::string(64 << 10, 'a' + i % 26), Env(), false));
  const auto start = std::chrono::steady_clock::now();
  io.run_for(5s);
  EXPECT_TRUE(conn->Closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_GT(unsent.size(), static_cast<size_t>(kCount / 2));
}

}  // namespace
}  // namespace kestrune::wsapi
