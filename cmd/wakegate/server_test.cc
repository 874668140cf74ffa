/*
 * Drives the gateway's HTTP side end to end: a real listener on the loopback address, the real
 * handler, limiter and allowlist, and a fake push sender in place of the network client. Each HTTP
 * test builds its own Gateway, puts node keys on the allowlist, sends requests from the test
 * thread and compares status, content type and body with the handler's fixed answers. Time comes
 * from a manual clock, so the replay and rate windows are tested at their exact edges. The
 * sender's record of tokens shows which requests passed every check. The sender is shared between
 * network threads and the test thread, so its state sits behind a mutex.
 */
#include "cmd/wakegate/server.h"

#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cmd/wakegate/test_support.h"
#include "lib/base/encoding.h"
#include "lib/base/test_wait.h"

namespace kestrune::wakegate {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wakegate::testing::Exchange;
using wakegate::testing::HttpAnswer;
using wakegate::testing::NewNodeKey;
using wakegate::testing::NodeKey;
using wakegate::testing::Sign;
using wakegate::testing::WakeBody;
using wakegate::testing::WakeBodySignedOver;

constexpr std::string_view kText = "text/plain; charset=utf-8";

// Records the tokens it is asked to push. "dead" is an unregistered token,
// "broken" a push service failure, and "hold" waits until released.
class FakeSender final : public FcmClient {
 public:
  asio::awaitable<Status> Send(std::string token) override {
    {
      // Locked in a scope of its own, so the mutex is not held when the coroutine suspends below.
      // It may resume on the other network thread, and a std::mutex must be unlocked by the thread
      // that locked it.
      std::lock_guard lock(mu_);
      tokens_.push_back(token);
    }
    if (token == "hold") {
      auto ex = co_await asio::this_coro::executor;
      // The timer runs on the connection's strand and doubles as an event: cancelling it ends the
      // wait early. If nobody releases it, the wait ends after 30 s and the push still succeeds.
      asio::steady_timer gate(ex, 30s);
      {
        std::lock_guard lock(mu_);
        gate_ = &gate;
      }
      // With as_tuple the cancellation comes back as a value instead of an exception, so a
      // released "hold" goes on to the Ok below.
      co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      std::lock_guard lock(mu_);
      // Cleared under the lock before the timer, a local of this coroutine, is destroyed, so
      // Holding and Release do not find a dangling pointer here.
      gate_ = nullptr;
    }
    // The token was recorded before the outcome is chosen, so failed pushes show up in Tokens()
    // too.
    if (token == "dead") co_return kErrTokenUnregistered;
    if (token == "broken") co_return Error::Msg("fcm status 500");
    co_return Ok();
  }

  std::vector<std::string> Tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }
  bool Holding() {
    std::lock_guard lock(mu_);
    return gate_ != nullptr;
  }
  void Release() {
    std::lock_guard lock(mu_);
    // The cancel is posted to the timer's own strand, since a timer may not be used from two
    // threads at once. It also cannot run until the coroutine has suspended. A direct cancel
    // between the setting of gate_ and the start of the wait would cancel nothing, and the wait
    // would last its full 30 s.
    if (gate_ != nullptr) asio::post(gate_->get_executor(), [gate = gate_] { gate->cancel(); });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> tokens_;
  // Points into the frame of the waiting Send, guarded by mu_. There is room for one held push at
  // a time.
  asio::steady_timer* gate_ = nullptr;
};

// The gateway in-process on 127.0.0.1, on two network threads, with a clock
// the test moves.
struct Gateway {
  explicit Gateway(std::string_view admin_key = "", int64_t per_minute = 6)
      : limiter(per_minute, clock), handler(allowlist, limiter, sender, clock, admin_key), server(io, handler) {
    // Port 0 lets the system pick a free port, which Post reads back through server.Port().
    auto listening = server.Listen("127.0.0.1:0");
    EXPECT_TRUE(listening) << listening.error().Text();
    server.Serve([](Error e) { ADD_FAILURE() << e.Text(); });
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Gateway() {
    // The network threads must be gone before the members are destroyed, because ~HttpServer may
    // close its acceptor only while io is not running. Since io no longer runs by then, the
    // aborted accept does not reach the failure callback and is not reported as a test failure.
    io.stop();
    for (auto& t : threads) t.join();
  }

  HttpAnswer Post(std::string_view target, std::string body,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Exchange(server.Port(), "POST", target, std::move(body), headers);
  }
  HttpAnswer Wake(std::string body) { return Post("/wake", std::move(body)); }

  // Declaration order matters: the limiter and handler keep references to the clock, allowlist and
  // sender, and the server to io and the handler, so each is declared after what it uses and
  // destroyed before it.
  ManualClock clock;
  Allowlist allowlist;
  FakeSender sender;
  asio::io_context io;
  Limiter limiter;
  Handler handler;
  HttpServer server;
  std::vector<std::thread> threads;
};

// Error bodies end in a newline, which the handler's Text helper appends. The content type is
// compared only for errors, as a 202 or 204 carries none.
void ExpectAnswer(const HttpAnswer& got, int status, std::string_view body) {
  EXPECT_EQ(got.status, status) << got.body;
  EXPECT_EQ(got.body, body);
  if (status >= 400) {
    EXPECT_EQ(got.content_type, kText);
  }
}

// Many rows are wrong in more than one way, and the expected text names the earliest check that
// fails. The stranger's row, for example, also has an undecodable sig and a ts of -1, yet is
// answered "unauthorized relay".
TEST(Wake, ChecksRunInOrderAndTheFirstFailureAnswers) {
  Gateway gw;
  const NodeKey node = NewNodeKey(), other = NewNodeKey(), stranger = NewNodeKey();
  gw.allowlist.Add(node.PubText());
  gw.allowlist.Add(other.PubText());
  const uint8_t short_key[31] = {};
  const std::string short_key_text = Base64UrlEncode(short_key);
  // The allowlist compares the key as text, before decoding. Malformed keys have to be listed
  // here, or their rows would stop at 401 and not reach the key check.
  gw.allowlist.Add(short_key_text);
  gw.allowlist.Add("not base64!");
  // The clock stands still until the test moves it, so the rows at 300 s and 301 s fall exactly on
  // either side of the replay limit.
  const int64_t now = gw.clock.UnixSeconds();
  const std::string pk = node.PubText();
  // Well-formed but made over other bytes: only the replay check or the
  // verification can tell.
  const std::string stale_sig = Sign(node, "t|1");
  // Valid base64url, so it passes the decoding check and is refused for its length: a signature is
  // 64 bytes.
  const std::string short_sig = Base64UrlEncode(std::vector<uint8_t>(63, 1));

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"not json", "{", 400, "bad json\n"},
      {"trailing data", WakeBody(node, "t", now) + "x", 400, "bad json\n"},
      {"ts as a string", fmt::format(R"({{"relay_pubkey":"{}","ts":"{}"}})", pk, now), 400, "bad json\n"},
      {"ts with a fraction", fmt::format(R"({{"relay_pubkey":"{}","ts":{}.5}})", pk, now), 400, "bad json\n"},
      {"stranger, every other member bad",
       fmt::format(R"({{"relay_pubkey":"{}","sig":"***","ts":-1}})", stranger.PubText()), 401, "unauthorized relay\n"},
      {"empty object", "{}", 401, "unauthorized relay\n"},
      {"allowed text that is no key", R"({"relay_pubkey":"not base64!","sig":"***"})", 400, "bad relay pubkey\n"},
      {"allowed 31-byte key", fmt::format(R"({{"relay_pubkey":"{}","sig":"***"}})", short_key_text), 400,
       "bad relay pubkey\n"},
      {"sig not base64url", fmt::format(R"({{"relay_pubkey":"{}","sig":"a+b/","ts":0}})", pk), 400,
       "bad sig encoding\n"},
      {"301 s old", WakeBody(node, "t", now - 301), 401, "replay outside window\n"},
      {"301 s ahead", WakeBody(node, "t", now + 301), 401, "replay outside window\n"},
      {"ts at the int64 minimum", WakeBody(node, "t", INT64_MIN), 401, "replay outside window\n"},
      {"ts at the int64 maximum", WakeBody(node, "t", INT64_MAX), 401, "replay outside window\n"},
      {"old and badly signed",
       fmt::format(R"({{"relay_pubkey":"{}","sig":"{}","token":"t","ts":{}}})", pk, stale_sig, now - 1000), 401,
       "replay outside window\n"},
      {"signed over another ts",
       fmt::format(R"({{"relay_pubkey":"{}","sig":"{}","token":"t","ts":{}}})", pk, stale_sig, now), 401, "bad sig\n"},
      {"ts signed with leading zeros", WakeBodySignedOver(node, "t", now, fmt::format("t|000{}", now)), 401,
       "bad sig\n"},
      {"signed by another allowed node",
       fmt::format(R"({{"relay_pubkey":"{}","sig":"{}","token":"t","ts":{}}})", pk,
                   Sign(other, fmt::format("t|{}", now)), now),
       401, "bad sig\n"},
      {"63-byte sig", fmt::format(R"({{"relay_pubkey":"{}","sig":"{}","token":"t","ts":{}}})", pk, short_sig, now), 401,
       "bad sig\n"},
      {"300 s old", WakeBody(node, "t-old", now - 300), 202, ""},
      {"300 s ahead", WakeBody(node, "t-ahead", now + 300), 202, ""},
      {"any member order, letter case and unknown members",
       fmt::format(R"({{"TS":{},"extra":[1,{{"x":null}}],"Sig":"{}","token":"t-any","RELAY_PUBKEY":"{}"}})", now,
                   Sign(node, fmt::format("t-any|{}", now)), pk),
       202, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAnswer(gw.Wake(c.body), c.status, c.text);
  }
  // Only the accepted requests reached the push sender.
  EXPECT_EQ(gw.sender.Tokens(), (std::vector<std::string>{"t-old", "t-ahead", "t-any"}));

  // A negative ts is signed with its minus sign.
  gw.clock.Set(Clock::TimePoint(100s));
  // With the clock at 100 s, a ts of -5 is 105 s away, within the 300 s allowed. The signed text
  // is "t-neg|-5".
  ExpectAnswer(gw.Wake(WakeBody(node, "t-neg", -5)), 202, "");
}

TEST(Wake, SenderOutcomes) {
  Gateway gw;
  const NodeKey node = NewNodeKey();
  gw.allowlist.Add(node.PubText());
  const int64_t now = gw.clock.UnixSeconds();
  ExpectAnswer(gw.Wake(WakeBody(node, "fine", now)), 202, "");
  ExpectAnswer(gw.Wake(WakeBody(node, "dead", now)), 410, "token invalid\n");
  ExpectAnswer(gw.Wake(WakeBody(node, "broken", now)), 502, "fcm error\n");
  EXPECT_EQ(gw.sender.Tokens(), (std::vector<std::string>{"fine", "dead", "broken"}));
}

TEST(Wake, RateLimitPerNodeAndTokenOverASlidingMinute) {
  Gateway gw;
  const NodeKey node = NewNodeKey(), other = NewNodeKey();
  gw.allowlist.Add(node.PubText());
  gw.allowlist.Add(other.PubText());
  auto wake = [&](const NodeKey& key, std::string_view token) {
    // Signed at the clock's current time, so after the clock moves, a refusal can only come from
    // the limiter and not from the replay check.
    return gw.Wake(WakeBody(key, token, gw.clock.UnixSeconds())).status;
  };
  for (int i = 0; i < 6; ++i) ASSERT_EQ(wake(node, "tok"), 202) << i;
  ExpectAnswer(gw.Wake(WakeBody(node, "tok", gw.clock.UnixSeconds())), 429, "rate limited\n");
  // Another node, or another token, has a count of its own.
  EXPECT_EQ(wake(other, "tok"), 202);
  EXPECT_EQ(wake(node, "tok2"), 202);

  gw.clock.Advance(59s);
  // The cutoff is now one second before the first six, so all of them still count.
  EXPECT_EQ(wake(node, "tok"), 429);
  // The first six are now 60 s old and out of the window; the refusal above
  // did not count, so six more fit.
  gw.clock.Advance(1s);
  // The cutoff now equals the time of the first six, and Allow keeps only times strictly later
  // than it, so all six are dropped.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(wake(node, "tok"), 202) << i;
  EXPECT_EQ(wake(node, "tok"), 429);
}

TEST(Limiter, LimitOfZeroOrLessRefusesEverything) {
  ManualClock clock;
  // With 0, the empty history already meets the limit. The -1 works because Allow compares signed
  // values; as an unsigned number it would be a huge limit.
  for (int64_t limit : {0, -1}) {
    Limiter limiter(limit, clock);
    EXPECT_FALSE(limiter.Allow("k|t")) << limit;
  }
  Limiter one(1, clock);
  EXPECT_TRUE(one.Allow("a|t"));
  EXPECT_FALSE(one.Allow("a|t"));
  EXPECT_TRUE(one.Allow("b|t"));
}

// The handler answers before it looks at the header or decodes the body, so even a well-formed
// change leaves the allowlist as it was.
TEST(Admin, DisabledWithoutAKeyWhateverTheHeaderSays) {
  Gateway gw;
  for (const char* header : {"", "anything"}) {
    ExpectAnswer(gw.Post("/admin/allowlist", R"({"add":["k"]})", {{"X-Admin-Key", header}}), 401, "admin disabled\n");
  }
  ExpectAnswer(gw.Post("/admin/allowlist", R"({"add":["k"]})"), 401, "admin disabled\n");
  EXPECT_FALSE(gw.allowlist.Has("k"));
}

TEST(Admin, KeyCheckThenChange) {
  Gateway gw("s3cret");
  gw.allowlist.Add("keep");
  gw.allowlist.Add("drop");
  // "both" is in each list: the handler applies every addition first and then the removals, which
  // settles how it ends up.
  const std::string change = R"({"add":["new","both"],"remove":["drop","both"]})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"no header", {}, change, 401, "unauthorized\n"},
      {"prefix of the key", {{"X-Admin-Key", "s3cre"}}, change, 401, "unauthorized\n"},
      {"key and more", {{"X-Admin-Key", "s3cret2"}}, change, 401, "unauthorized\n"},
      {"not json", {{"X-Admin-Key", "s3cret"}}, "add", 400, "bad json\n"},
      {"not strings", {{"X-Admin-Key", "s3cret"}}, R"({"add":[1]})", 400, "bad json\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAnswer(gw.Post("/admin/allowlist", c.body, c.headers), c.status, c.text);
  }
  // The first three rows carry a valid change, so this shows that a wrong key applies none of it.
  EXPECT_TRUE(gw.allowlist.Has("drop"));
  EXPECT_FALSE(gw.allowlist.Has("new"));

  // Header names are not case-sensitive; a key both added and removed ends
  // up removed.
  ExpectAnswer(gw.Post("/admin/allowlist", change, {{"x-admin-key", "s3cret"}}), 204, "");
  EXPECT_TRUE(gw.allowlist.Has("keep"));
  EXPECT_TRUE(gw.allowlist.Has("new"));
  EXPECT_FALSE(gw.allowlist.Has("drop"));
  EXPECT_FALSE(gw.allowlist.Has("both"));
}

TEST(Routes, HealthzUnknownPathsAndQueries) {
  Gateway gw;
  const uint16_t port = gw.server.Port();
  // The handler does not look at the method, so even DELETE gets the normal answer.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto got = Exchange(port, method, "/healthz?probe=1");
    EXPECT_EQ(got.status, 200) << method;
    EXPECT_EQ(got.content_type, "application/json");
    EXPECT_EQ(got.body, R"({"ok":true})");
  }
  // Paths are matched exactly: a trailing slash or another letter case makes a different, unknown
  // path.
  for (const char* target : {"/", "/wake/", "/healthz/", "/admin", "/WAKE"}) {
    SCOPED_TRACE(target);
    ExpectAnswer(Exchange(port, "GET", target), 404, "404 page not found\n");
  }
  // The query is not part of the path.
  ExpectAnswer(Exchange(port, "GET", "/wake?token=x"), 400, "bad json\n");
}

TEST(Routes, BodiesAreBoundedAt64KiB) {
  Gateway gw;
  // Exactly the bound: read and judged (the key is not on the allowlist).
  std::string body = R"({"relay_pubkey":"nobody","token":")";
  // The opening text is 34 bytes and the closing quote and brace are 2, so 65,500 letters bring
  // the body to exactly 65,536.
  body += std::string(HttpServer::kMaxBody - body.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), HttpServer::kMaxBody);
  ExpectAnswer(gw.Wake(body), 401, "unauthorized relay\n");
  // A space after the opening brace keeps the JSON valid, so the one extra byte is the only reason
  // for the refusal.
  body.insert(1, " ");
  ExpectAnswer(gw.Wake(body), 413, "request body too large\n");
  EXPECT_TRUE(gw.sender.Tokens().empty());
}

TEST(Routes, RequestsAreServedConcurrently) {
  Gateway gw;
  const NodeKey node = NewNodeKey();
  gw.allowlist.Add(node.PubText());
  HttpAnswer held;
  // Wake blocks until its answer arrives, so the held request needs a thread of its own. `held` is
  // read only after the join.
  std::thread waker([&] { held = gw.Wake(WakeBody(node, "hold", gw.clock.UnixSeconds())); });
  // Without this wait the requests below could finish before the push is in flight and prove
  // nothing, and Release would find no timer to cancel.
  ASSERT_TRUE(kestrune::testing::WaitFor([&] { return gw.sender.Holding(); }));
  // While one push is in flight, other requests, and other wakes, go on.
  EXPECT_EQ(Exchange(gw.server.Port(), "GET", "/healthz").status, 200);
  EXPECT_EQ(gw.Wake(WakeBody(node, "other", gw.clock.UnixSeconds())).status, 202);
  gw.sender.Release();
  waker.join();
  ExpectAnswer(held, 202, "");
}

}  // namespace
}  // namespace kestrune::wakegate
