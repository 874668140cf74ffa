// The client connection over a real loopback socket: its write queue (every
// failure point of a write, the bound, a reader that stops) and its reader
// (fragments, pings, the closing handshake, oversized messages).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "internal/wsapi/safeconn.h"
#include "lib/websocket/frame.h"
#include "lib/websocket/parser.h"

namespace kestrune::wsapi {
namespace {

using namespace std::chrono_literals;
using websocket::Event;

std::string Frame(char c, size_t n = 40) { return std::string(n, c); }

protocol::Envelope Env(std::string id = "id", std::string from = "sender") {
  protocol::Envelope env;
  env.id = std::move(id);
  env.from = std::move(from);
  return env;
}

// A masked client frame (RFC 6455 section 5.3) with the given first byte.
std::string ClientFrame(uint8_t b0, std::string_view payload) {
  const uint8_t key[4] = {0xa1, 0xb2, 0xc3, 0xd4};
  std::string f(1, static_cast<char>(b0));
  const size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f += {static_cast<char>(0x80 | 126), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

// A connection on a loopback socket whose io_context runs on a thread of its
// own; the test thread is the client, with a plain blocking socket.
class Fixture {
 public:
  explicit Fixture(SafeConnOptions options = {}, std::string already_read = "", int client_rcvbuf = 0)
      : work_(io_.get_executor()), client_(io_) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.open(tcp::v4());
    if (client_rcvbuf) client_.set_option(asio::socket_base::receive_buffer_size(client_rcvbuf));
    client_.connect(acceptor.local_endpoint());
    tcp::socket server(asio::make_strand(io_));
    acceptor.accept(server);
    if (client_rcvbuf) server.set_option(asio::socket_base::send_buffer_size(client_rcvbuf));
    options.on_unsent = [this](std::vector<router::UnsentEnvelope> u, std::shared_ptr<void> owner) {
      EXPECT_EQ(owner.get(), &owner_);
      std::lock_guard lock(mu_);
      for (auto& e : u) unsent_.push_back(std::move(e));
    };
    conn_ = std::make_shared<SafeConn>(std::move(server), std::make_shared<SafeConnOptions>(std::move(options)),
                                       std::shared_ptr<void>(&owner_, [](void*) {}), already_read);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Fixture() {
    conn_->Close();
    work_.reset();
    thread_.join();
  }

  SafeConn& Conn() { return *conn_; }
  // Runs `fn` as a coroutine on the connection's strand and waits for it.
  template <class F>
  void OnStrand(F fn) {
    std::atomic<bool> done{false};
    asio::co_spawn(conn_->get_executor(), [&]() -> asio::awaitable<void> {
      co_await fn();
      done = true;
    }, asio::detached);
    while (!done) std::this_thread::sleep_for(1ms);
  }
  // Reads messages the way the session does, echoing each back as a text
  // message, until the connection ends; in the background.
  void StartEcho() {
    asio::co_spawn(conn_->get_executor(), [this]() -> asio::awaitable<void> {
      while (auto m = co_await conn_->ReadMessage()) {
        std::string copy(*m);
        co_await conn_->Send(std::move(copy));
      }
      echo_done_ = true;
    }, asio::detached);
  }
  bool EchoDone() const { return echo_done_; }

  void ClientSend(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }
  // The client's view: "text <payload>", "close <code>", "pong <payload>"
  // for each frame, until the server closes (or `limit` passes).
  std::vector<std::string> ClientReadAll(std::chrono::milliseconds limit = 5000ms) {
    std::vector<std::string> out;
    websocket::Parser parser(websocket::Role::kClient, 64 << 20);
    std::vector<uint8_t> buf;
    size_t pos = 0;
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      Event ev = parser.Next(buf.data(), buf.size(), pos);
      if (ev.kind == Event::Kind::kNeedMore) {
        uint8_t chunk[16384];
        const ssize_t n = ::recv(client_.native_handle(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == ECONNRESET) out.push_back("reset");
        if (n <= 0) return out;
        buf.insert(buf.end(), chunk, chunk + n);
        continue;
      }
      if (ev.kind == Event::Kind::kMessage) out.push_back("text " + std::string(ev.data));
      if (ev.kind == Event::Kind::kPong) out.push_back("pong " + std::string(ev.data));
      if (ev.kind == Event::Kind::kClose) {
        // As a client does: its side closes too; then the server's stream
        // must end in order, not with a reset.
        out.push_back("close " + std::to_string(ev.code));
        ::shutdown(client_.native_handle(), SHUT_WR);
        uint8_t chunk[4096];
        ssize_t n;
        while ((n = ::recv(client_.native_handle(), chunk, sizeof chunk, 0)) > 0) {
        }
        if (n < 0) out.push_back(errno == ECONNRESET ? "reset" : "no end of stream");
        return out;
      }
      if (ev.kind == Event::Kind::kFail) {
        out.push_back("bad frame");
        return out;
      }
    }
  }
  // What the connection handed back. Call once the client saw the end: the
  // hand-back runs on the strand right after the socket closed, so a turn
  // of the strand comes first.
  std::vector<router::UnsentEnvelope> Unsent() {
    OnStrand([]() -> asio::awaitable<void> { co_return; });
    std::lock_guard lock(mu_);
    return unsent_;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::socket client_;
  std::shared_ptr<SafeConn> conn_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<router::UnsentEnvelope> unsent_;
  std::atomic<bool> echo_done_{false};
  int owner_ = 0;  // stands for the server's record of the connection
};

// A socket that takes nothing (its buffer is full) until told otherwise.
struct BlockedSend {
  std::atomic<bool> blocked{true};
  std::function<ssize_t(int, const iovec*, int)> Fn() {
    return [this](int fd, const iovec* iov, int n) -> ssize_t {
      if (blocked) {
        errno = EAGAIN;
        return -1;
      }
      return ::writev(fd, iov, n);
    };
  }
};

// Each row queues the same mix of routed envelopes (a, request b, c) and a
// plain frame (p), then lets the socket take them or closes first.
TEST(SafeConnTest, QueueTable) {
  struct Case {
    const char* name;
    size_t max_queued;
    bool close_before_writing;
    std::vector<bool> want_queued;
    std::vector<std::string> want_unsent;
  };
  const Case cases[] = {
      {"all written", 1 << 20, false, {true, true, true, true}, {}},
      {"closed while queued: envelopes handed back, plain frames dropped",
       1 << 20,
       true,
       {true, true, true, true},
       {Frame('a'), Frame('b'), Frame('c')}},
      // The bound counts frame headers too: 3 x (2 + 40) bytes fit in 126;
      // the fourth closes the connection and stays with its caller.
      {"over the bound", 126, false, {true, true, true, false}, {Frame('a'), Frame('b')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockedSend send;
    SafeConnOptions options;
    options.max_queued_bytes = c.max_queued;
    options.send = send.Fn();
    Fixture f(options);
    std::vector<Status> got;
    got.push_back(f.Conn().WriteEnvelope(Frame('a'), Env(), false));
    got.push_back(f.Conn().WriteMessage(Frame('p')));
    got.push_back(f.Conn().WriteEnvelope(Frame('b'), Env(), true));
    got.push_back(f.Conn().WriteEnvelope(Frame('c'), Env(), false));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(static_cast<bool>(got[i]), c.want_queued[i]) << i;
    if (!got.back()) {
      EXPECT_EQ(got.back().error().Text(), Error(kErrWriteQueueFull).Text());
    }
    if (c.close_before_writing) f.Conn().Close();
    if (!c.close_before_writing && got.back()) {
      send.blocked = false;
      f.OnStrand([&]() -> asio::awaitable<void> { co_await f.Conn().Flush(2s); });
      f.Conn().Close();
      EXPECT_EQ(f.ClientReadAll(), (std::vector<std::string>{"text " + Frame('a'), "text " + Frame('p'),
                                                             "text " + Frame('b'), "text " + Frame('c')}));
      EXPECT_TRUE(f.Unsent().empty());
    } else {
      EXPECT_TRUE(f.ClientReadAll().empty());
      std::vector<std::string> unsent;
      for (const auto& u : f.Unsent()) {
        unsent.push_back(u.frame);
        EXPECT_EQ(u.is_request, u.frame == Frame('b'));
      }
      EXPECT_EQ(unsent, c.want_unsent);
    }
    EXPECT_TRUE(f.Conn().Closed());
    EXPECT_EQ(f.Conn().WriteEnvelope(Frame('d'), Env(), false).error().Text(), Error(kErrConnClosed).Text());
  }
}

// The senders of recently routed envelopes, by id, for acknowledgements of
// live deliveries; each is given out once, and the memory is bounded.
TEST(SafeConnTest, RemembersTheSendersOfRoutedEnvelopes) {
  Fixture f;
  ASSERT_TRUE(f.Conn().WriteEnvelope("f", Env("m1", "alice"), false));
  ASSERT_TRUE(f.Conn().WriteMessage("plain"));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(f.Conn().WriteEnvelope("f", Env("n" + std::to_string(i), "bob"), false));
  EXPECT_EQ(f.Conn().TakeSender("m1"), std::nullopt) << "pushed out by 64 later ones";
  EXPECT_EQ(f.Conn().TakeSender("n0"), "bob");
  EXPECT_EQ(f.Conn().TakeSender("n0"), std::nullopt);
  EXPECT_EQ(f.Conn().TakeSender("plain"), std::nullopt);
  EXPECT_EQ(f.Conn().TakeSender(""), std::nullopt);
}

// Whichever write fails (each takes at most 16 bytes, so frames span several,
// the first from the queuing thread and the rest from the strand), every
// envelope is either received whole by the client or handed back, once, in
// order.
TEST(SafeConnTest, EveryEnvelopeIsWrittenOrHandedBackAtEachFailurePoint) {
  const std::vector<std::string> frames = {Frame('a', 30), Frame('b', 50), Frame('c', 10), Frame('d', 70)};
  bool completed = false;
  for (int fail_at = 0; fail_at < 200 && !completed; ++fail_at) {
    SCOPED_TRACE(fail_at);
    auto calls = std::make_shared<std::atomic<int>>(0);
    SafeConnOptions options;
    options.send = [calls, fail_at](int fd, const iovec* iov, int n) -> ssize_t {
      if ((*calls)++ == fail_at) {
        errno = EPIPE;
        return -1;
      }
      const size_t first = std::min<size_t>(iov[0].iov_len, 16);
      const iovec one{iov[0].iov_base, first};
      return ::writev(fd, &one, 1);
    };
    Fixture f(options);
    for (size_t i = 0; i < frames.size(); ++i) {
      // A write that failed already closed the connection: the rest stay
      // with their callers, as the router then keeps them.
      (void)f.Conn().WriteEnvelope(frames[i], Env(), i % 2 == 1);
    }
    (void)f.Conn().WriteMessage("plain");
    f.OnStrand([&]() -> asio::awaitable<void> { co_await f.Conn().Flush(5s); });
    f.Conn().Close();
    const auto received = f.ClientReadAll();
    std::vector<std::string> seen;
    for (const auto& r : received) {
      if (r != "text plain") seen.push_back(r.substr(5));
    }
    const auto unsent = f.Unsent();
    for (const auto& u : unsent) seen.push_back(u.frame);
    // In order, each once; those never queued are a suffix.
    ASSERT_LE(seen.size(), frames.size());
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), frames.begin()));
    for (const auto& u : unsent) {
      const size_t i = std::find(frames.begin(), frames.end(), u.frame) - frames.begin();
      EXPECT_EQ(u.is_request, i % 2 == 1);
    }
    completed = unsent.empty() && received.size() == frames.size() + 1;
  }
  EXPECT_TRUE(completed) << "never got through without a failure";
}

// A reader that stops: the socket takes nothing, so the queue is closed
// after the stall time and what it held is handed back.
TEST(SafeConnTest, StalledReaderIsClosedAndItsQueueHandedBack) {
  SafeConnOptions options;
  options.write_stall = 300ms;
  options.max_queued_bytes = 64 << 20;
  Fixture f(options, "", 16 << 10);
  // Far more than the socket buffers hold; the client reads none of it.
  const int kCount = 64;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(f.Conn().WriteEnvelope(std::string(64 << 10, static_cast<char>('a' + i % 26)), Env(), false));
  }
  const auto start = std::chrono::steady_clock::now();
  while (!f.Conn().Closed() && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(f.Conn().Closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  std::this_thread::sleep_for(100ms);  // the socket closes on the strand
  EXPECT_GT(f.Unsent().size(), static_cast<size_t>(kCount / 2));
}

// What a client sends and what it gets back from a session that echoes each
// message: messages however they are framed, pongs for pings, and every end
// of the connection with its close frame before an orderly end of stream.
TEST(SafeConnTest, ReaderTable) {
  const std::string big(200000, 'B');
  struct Case {
    const char* name;
    std::string already_read;  // taken with the upgrade request
    std::string sent;
    uint64_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"messages, fragments and a ping between them, then a close", "",
       ClientFrame(0x81, "one") + ClientFrame(0x82, "two") + ClientFrame(0x01, "th") + ClientFrame(0x89, "hi") +
           ClientFrame(0x80, "ree") + ClientFrame(0x88, "\x03\xe8"),
       1 << 20,
       {"text one", "text two", "pong hi", "text three", "close 1000"}},
      {"a large message read straight into place", "", ClientFrame(0x82, big) + ClientFrame(0x88, ""), 1 << 20,
       {"text " + big, "close 1005"}},
      {"bytes that came with the upgrade request", ClientFrame(0x81, "ear"), ClientFrame(0x81, "ly"), 1 << 20,
       {"text ear", "text ly"}},
      {"one byte over the limit", "", ClientFrame(0x81, std::string(17, 'x')), 16, {"close 1009"}},
      {"exactly the limit", "", ClientFrame(0x81, std::string(16, 'x')), 16, {"text " + std::string(16, 'x')}},
      {"an unmasked frame", "", std::string("\x81\x02hi", 4), 1 << 20, {"close 1002"}},
      {"a reserved opcode", "", ClientFrame(0x83, "x"), 1 << 20, {"close 1002"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SafeConnOptions options;
    options.read_limit = c.limit;
    Fixture f(options, c.already_read);
    f.StartEcho();
    f.ClientSend(c.sent);
    auto got = f.ClientReadAll(c.want.back().starts_with("close") ? 5000ms : 500ms);
    EXPECT_EQ(got, c.want);
    if (c.want.back().starts_with("close")) {
      const auto start = std::chrono::steady_clock::now();
      while (!f.EchoDone() && std::chrono::steady_clock::now() - start < 2s) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(f.EchoDone());
    }
  }
}

// Writers on several threads at once (as senders' sessions deliver to one
// recipient), some writing straight to the socket and some queuing behind a
// full one, while the connection's own session replies and then the
// connection closes: every envelope reaches the client whole or comes back,
// exactly once, and each writer's envelopes keep their order.
TEST(SafeConnTest, WritersOnManyThreadsEachEnvelopeOnce) {
  SafeConnOptions options;
  options.max_queued_bytes = 64 << 20;
  Fixture f(options, "", 32 << 10);
  constexpr int kWriters = 4, kEach = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&f, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(w) + "-" + std::to_string(i);
        (void)f.Conn().WriteEnvelope(id + ":" + std::string(static_cast<size_t>(100 + i % 900), 'e'), Env(id), false);
      }
    });
  }
  // The client reads while they write; the connection closes once all are
  // done, with whatever the socket has not taken yet still queued.
  std::thread closer([&] {
    f.OnStrand([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) co_await f.Conn().Send("reply");
    });
    for (auto& t : writers) t.join();
    f.Conn().Close();
  });
  const auto received = f.ClientReadAll();
  closer.join();
  std::vector<std::string> ids;
  int replies = 0;
  for (const auto& r : received) {
    if (r == "text reply") {
      ++replies;
    } else {
      ids.push_back(r.substr(5, r.find(':') - 5));
    }
  }
  for (const auto& u : f.Unsent()) ids.push_back(u.frame.substr(0, u.frame.find(':')));
  EXPECT_LE(replies, 50);
  std::map<int, int> next;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    EXPECT_TRUE(seen.insert(id).second) << "twice: " << id;
    const int w = std::stoi(id.substr(0, id.find('-'))), i = std::stoi(id.substr(id.find('-') + 1));
    EXPECT_EQ(i, next[w]) << "writer " << w << " out of order";
    next[w] = i + 1;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kEach));
}

// A client that sends several requests at once gets the replies to all of
// them in one write, made when the session has gone through what arrived;
// a client that waits for each reply gets each at once.
TEST(SafeConnTest, RepliesToPipelinedRequestsLeaveInOneWrite) {
  auto writes = std::make_shared<std::atomic<int>>(0);
  SafeConnOptions options;
  options.send = [writes](int fd, const iovec* iov, int n) -> ssize_t {
    ++*writes;
    return ::writev(fd, iov, n);
  };
  Fixture f(options);
  f.StartEcho();
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += ClientFrame(0x81, "r" + std::to_string(i));
  f.ClientSend(ten);
  f.ClientSend(ClientFrame(0x88, "\x03\xe8"));
  const auto got = f.ClientReadAll();
  ASSERT_EQ(got.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], "text r" + std::to_string(i));
  // The ten replies, then the echoed close; a reply or two may go alone if
  // the requests arrive in more than one read.
  EXPECT_LE(writes->load(), 4);

  Fixture g(options);
  g.StartEcho();
  writes->store(0);
  for (int i = 0; i < 3; ++i) {
    g.ClientSend(ClientFrame(0x81, "one"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(writes->load(), i + 1) << "a lone request's reply waits for nothing";
  }
}

}  // namespace
}  // namespace kestrune::wsapi
