// The gateway server in-process: the connection cap and what shutdown waits
// for. (Everything a client sees is tested against the real node.)
#include "internal/wsapi/server.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <set>
#include <thread>

#include "internal/protocol/frame.h"
#include "internal/router/router.h"
#include "tests/support/ws_client.h"

namespace kestrune::wsapi {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerConfig config) {
    server_ = std::make_unique<Server>(io_, pool_, std::move(config));
    ASSERT_TRUE(server_->Listen(0));
    server_->Serve();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // The first line of what the server answers `request` with on a new
  // connection, or "" when it closes without one.
  std::string FirstLine(const std::string& request) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->Port()));
    boost::system::error_code ec;
    asio::write(s, asio::buffer(request), ec);
    std::string line;
    char c;
    while (line.find("\r\n") == std::string::npos && asio::read(s, asio::buffer(&c, 1), ec) == 1) line.push_back(c);
    return line.substr(0, line.find("\r\n"));
  }
  bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{4};
  std::vector<std::thread> threads_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, ConnectionsBeyondTheCapAreAnswered503) {
  ServerConfig config;
  config.max_connections = 2;
  Start(std::move(config));
  asio::io_context io;
  tcp::socket first(io), second(io);
  first.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->Port()));
  second.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->Port()));
  ASSERT_TRUE(WaitFor([&] { return server_->Connections() == 2; }));
  EXPECT_EQ(FirstLine("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 503 Service Unavailable");

  first.close();
  ASSERT_TRUE(WaitFor([&] { return server_->Connections() == 1; }));
  EXPECT_EQ(FirstLine("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 404 Not Found");
}

// Shutdown closes the sessions and returns only after the envelopes still
// queued for them are back with the router (here: in the mailbox), so the
// stores that close next have them.
TEST_F(ServerTest, ShutdownHandsBackQueuedEnvelopesBeforeReturning) {
  router::Router router;
  std::mutex mu;
  std::vector<std::string> stored;
  router.SetStore([&](const protocol::Envelope& env, bool) -> Status {
    std::this_thread::sleep_for(5ms);  // a disk that takes its time
    std::lock_guard lock(mu);
    stored.push_back(env.id);
    return Ok();
  });
  ServerConfig config;
  config.router = &router;
  Start(std::move(config));

  const auto bob = testing::Identity::Generate();
  testing::WsClient client;
  client.SetReceiveBufferSize(16 << 10);
  ASSERT_TRUE(client.Connect(server_->Port()));
  ASSERT_TRUE(client.Authenticate(bob));
  ASSERT_TRUE(WaitFor([&] { return router.OnlineClients().size() == 1; }));

  constexpr int kCount = 48;  // 3 MiB: queued, not over the bound
  for (int i = 0; i < kCount; ++i) {
    protocol::Envelope env;
    env.id = "e" + std::to_string(i);
    env.to = bob.key;
    env.payload = Bytes(64 << 10, 'x');
    ASSERT_TRUE(router.TryDeliverLive(env));
  }
  server_->Shutdown(5s);
  std::vector<std::string> after_shutdown;
  {
    std::lock_guard lock(mu);
    after_shutdown = stored;
  }
  EXPECT_EQ(server_->Connections(), 0u);

  std::set<std::string> seen(after_shutdown.begin(), after_shutdown.end());
  EXPECT_EQ(seen.size(), after_shutdown.size());
  while (auto msg = client.Read(2s)) {
    auto frame = protocol::DecodeFrame(*msg);
    ASSERT_TRUE(frame);
    auto env = protocol::DecodePayload<protocol::Envelope>(frame->payload);
    ASSERT_TRUE(env);
    EXPECT_TRUE(seen.insert(env->id).second) << env->id << " twice";
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
  EXPECT_FALSE(after_shutdown.empty());
}

}  // namespace
}  // namespace kestrune::wsapi

namespace kestrune::wsapi {
namespace {

// Without a TURN secret every credential request still gets its one
// result, with nothing in it.
TEST_F(ServerTest, TurnCredentialsWithoutSecretAreEmpty) {
  ServerConfig config;
  config.turn_url = "turn:203.0.113.5:8767";
  Start(std::move(config));
  testing::WsClient client;
  ASSERT_TRUE(client.Connect(server_->Port()));
  ASSERT_TRUE(client.Authenticate(testing::Identity::Generate()));
  ASSERT_TRUE(client.Send(R"({"type":"get_turn_credentials","payload":null})"));
  EXPECT_EQ(client.Read(),
            R"({"type":"turn_credentials_result","payload":{"turn_url":"","username":"","password":"","ttl_sec":0}})");
}

}  // namespace
}  // namespace kestrune::wsapi
