/*
 * Runs HttpNotifier against a local HTTP server, then a Waker on top of a real token store.
 * WakeNow turns the coroutine into a blocking call, and Gateway picks its answer from the token in
 * the body and keeps the bodies for later checks. The first test covers the signature and the
 * mapping of answers to errors; the second covers the order of wakes and the removal of dead
 * tokens.
 */
#include "internal/push/notifier.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "internal/push/store.h"
#include "internal/push/waker.h"
#include "lib/base/test_dir.h"
#include "lib/httpclient/test_server.h"

namespace kestrune::push {
namespace {

namespace http = boost::beast::http;
using kestrune::testing::HttpRequest;
using kestrune::testing::HttpResponse;
using kestrune::testing::TestServer;

// Both arrays are zeroed by their initializers before the constructor body runs, so the generated
// pair is not overwritten.
struct NodeKey {
  NodeKey() { crypto_sign_keypair(pub.data(), priv.data()); }
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> priv{};
};

// Runs one wake to its end on a private io_context. run() returns when no work is left, which is
// after the completion handler has set out, so the result can be read then. The default limit lies
// above the notifier's own 5 seconds.
Status WakeNow(Notifier& n, std::string token, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  boost::asio::io_context io;
  std::optional<Status> out;
  boost::asio::co_spawn(io, n.Wake(std::move(token), limit), [&](std::exception_ptr, Status st) { out = st; });
  io.run();
  return *out;
}

// The gateway's answer by token: "dead" is gone, "flaky" fails, the rest
// are pushed. Records every body in arrival order.
class Gateway {
 public:
  Gateway()
      : server_([this](const HttpRequest& req) {
          std::lock_guard lock(mu_);
          bodies_.push_back(req.body());
          HttpResponse res{http::status::accepted, 11};
          // The search relies on the encoder writing no space after the colon.
          if (req.body().find("\"token\":\"dead\"") != std::string::npos) res.result(http::status::gone);
          if (req.body().find("\"token\":\"flaky\"") != std::string::npos) {
            res.result(http::status::internal_server_error);
          }
          return res;
        }) {}
  std::string Url() const { return server_.Url("/wake"); }
  std::vector<std::string> Bodies() {
    // Returns a copy made under the lock, so the caller can read it while requests still arrive.
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_;
  // Declared last, so the mutex and the list exist before the handler can run and are destroyed
  // after the server.
  TestServer server_;
};

TEST(HttpNotifier, SignsTheTokenAndTimeAndMapsTheGatewayAnswer) {
  NodeKey key;
  ManualClock clock;
  Gateway gateway;
  HttpNotifier notifier(gateway.Url(), key.priv, clock);
  EXPECT_EQ(notifier.PublicKeyText(), Base64UrlEncode(key.pub));

  ASSERT_TRUE(WakeNow(notifier, "tok"));
  const std::string body = gateway.Bodies().at(0);
  const std::string prefix = R"({"relay_pubkey":")" + Base64UrlEncode(key.pub) + R"(","sig":")";
  ASSERT_EQ(body.substr(0, prefix.size()), prefix);
  // A signature of 64 bytes is 512 bits, which takes 86 base64url characters without padding. The
  // cut works because sig comes straight after the key in the body.
  const std::string sig_text = body.substr(prefix.size(), 86);
  EXPECT_EQ(body.substr(prefix.size() + 86), R"(","token":"tok","ts":1700000000})");
  const Bytes sig = Base64UrlDecode(sig_text).value();
  // Rebuilt by hand rather than through the notifier, so a change to the separator or the time
  // format makes verification fail.
  const std::string signed_text = "tok|1700000000";
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const uint8_t*>(signed_text.data()),
                                        signed_text.size(), key.pub.data()),
            0);

  Status dead = WakeNow(notifier, "dead");
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().Is(kErrTokenInvalid));
  EXPECT_EQ(dead.error().Text(), "push: token invalid (410)");
  // A 500 must give the plain message, not the token-invalid id, since the token may still be
  // good.
  Status flaky = WakeNow(notifier, "flaky");
  ASSERT_FALSE(flaky);
  EXPECT_EQ(flaky.error().Text(), "wakegate unexpected status 500");

  // A gateway that never answers fails the wake within the limit.
  TestServer silent([](const HttpRequest&) { return HttpResponse{}; }, nullptr, /*hang=*/true);
  HttpNotifier stuck(silent.Url("/wake"), key.priv, clock);
  Status late = WakeNow(stuck, "tok", std::chrono::milliseconds(200));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "http: request timed out");

  NoopNotifier noop;
  EXPECT_TRUE(WakeNow(noop, "anything"));
}

// One wake-up: every device of the user in device-tag order; a dead token
// is forgotten by every user, a failing one stays.
TEST(Waker, WakesEachDeviceAndForgetsDeadTokens) {
  kestrune::testing::TempDir dir;
  auto db = kv::Db::Open(dir / "push.db").value();
  auto store = Store::New(*db).value();
  // Registered out of tag order on purpose: the wakes below must follow a-phone, b-tablet,
  // c-watch.
  ASSERT_TRUE(store->Register("alice", "b-tablet", {"flaky", "fcm", 1}));
  ASSERT_TRUE(store->Register("alice", "a-phone", {"dead", "fcm", 1}));
  ASSERT_TRUE(store->Register("alice", "c-watch", {"fine", "fcm", 1}));
  // Bob shares the dead token but is not woken himself, so his empty list at the end shows that
  // removal goes by token, not by user.
  ASSERT_TRUE(store->Register("bob", "phone", {"dead", "fcm", 1}));

  NodeKey key;
  Gateway gateway;
  HttpNotifier notifier(gateway.Url(), key.priv);
  boost::asio::io_context io;
  boost::asio::thread_pool disk(1);  // where the dead token is deleted
  Waker waker(*store, notifier, io.get_executor(), &disk, {.window = std::chrono::milliseconds(0)});
  waker.Start("alice");
  waker.Start("nobody");  // no tokens: nothing sent
  io.run();

  const auto bodies = gateway.Bodies();
  // Three requests, one for each of alice's devices; the user without tokens adds none.
  ASSERT_EQ(bodies.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const char* want[] = {"\"token\":\"dead\"", "\"token\":\"flaky\"", "\"token\":\"fine\""};
    EXPECT_NE(bodies[i].find(want[i]), std::string::npos) << bodies[i];
  }
  std::vector<std::string> left;
  for (const auto& r : store->ListByPubkey("alice").value()) left.push_back(r.token);
  EXPECT_EQ(left, (std::vector<std::string>{"flaky", "fine"}));
  EXPECT_TRUE(store->ListByPubkey("bob").value().empty());
}

}  // namespace
}  // namespace kestrune::push
