// post_fanout: the notifications a channel post sends to the channel's
// connected subscribers, one routed envelope each.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/phases.h"
#include "internal/crypto/test_documents.h"
#include "internal/protocol/frame.h"
#include "internal/wsapi/channel_records.h"
#include "tests/support/client_records.h"

namespace kestrune::relaybench {
namespace {

using namespace std::chrono_literals;
using crypto::testing::SignatureText;
using crypto::testing::SignItem;

// Connections being set up at once.
constexpr int kSetupParallel = 64;

// Version 0 of a channel whose creator and only admin is `admin`.
std::string SnapshotText(const std::string& channel, const Identity& admin, int64_t now_ms) {
  const std::string ms = std::to_string(now_ms);
  return R"({"channel_id":")" + channel + R"(","name":"Bench","description":"post fan-out","created_at_ms":)" + ms +
         R"(,"created_by_pub_key":")" + admin.key + R"(","version":0,"admins":[")" + admin.key +
         R"("],"comments_enabled":false,"signed_by_admin_pub_key":")" + admin.key + R"(","signed_at_ms":)" + ms + "}";
}

// A new post (version 1) by `admin`, with a text of a typical length.
std::string PostText(const std::string& channel, const Identity& admin, int n, int64_t created_ms) {
  const std::string text(200, 't');
  const std::string doc = R"({"post_id":"p)" + std::to_string(n) + R"(","channel_id":")" + channel +
                          R"(","author_pub_key":")" + admin.key + R"(","version":1,"text":")" + text +
                          R"(","created_at_ms":)" + std::to_string(created_ms) + R"(,"signed_by_pub_key":")" +
                          admin.key + R"(","signed_at_ms":)" + std::to_string(created_ms) + "}";
  return SignItem(admin, doc);
}

bool HasType(const std::string& frame, std::string_view type) {
  const std::string mark = "{\"type\":\"" + std::string(type) + "\"";
  return frame.starts_with(mark);
}

// Reads until a frame of type `want` (true) or "channel_error", a closed
// connection or the connection's deadline (false).
asio::awaitable<bool> AwaitReply(Conn& c, std::string_view want, const char* what) {
  for (;;) {
    std::optional<std::string> m = co_await c.Read();
    if (!m) co_return false;
    if (HasType(*m, want)) co_return true;
    if (HasType(*m, "channel_error")) {
      std::fprintf(stderr, "post_fanout: %s refused: %s\n", what, m->c_str());
      co_return false;
    }
  }
}

void CloseAll(Runner& r, std::vector<std::unique_ptr<Conn>>& conns, const std::vector<Strand>& strands) {
  r.Run(
      static_cast<int>(conns.size()),
      [&](int k) -> asio::awaitable<void> {
        if (conns[static_cast<size_t>(k)]) {
          boost::system::error_code ec;
          beast::get_lowest_layer(conns[static_cast<size_t>(k)]->ws).socket().close(ec);
        }
        co_return;
      },
      &strands);
}

}  // namespace

FanoutResult PostFanout(Runner& r, const Target& t, pid_t pid, const Sizes& z) {
  FanoutResult res;
  const int n = z.fanout_subscribers;
  const int posts = z.fanout_posts;
  const Identity admin = Identity::Generate();
  std::vector<Identity> subs(static_cast<size_t>(n));
  for (auto& id : subs) id = Identity::Generate();

  // Every document is signed before anything is measured.
  const std::string channel = "bench-" + testing::RandomId(8);
  const int64_t now_ms = testing::NowSeconds() * 1000;
  const std::string snapshot = SnapshotText(channel, admin, now_ms);
  const std::string state_frame = protocol::EncodeFrame(
      "channel_state_publish", wsapi::ChannelStatePublishWire{channel, snapshot, SignatureText(admin, snapshot)});
  const std::string subscribe_frame =
      protocol::EncodeFrame("channel_subscribe", wsapi::ChannelSubscribeWire{channel});
  std::vector<std::string> post_frames;
  for (int i = 0; i < posts; ++i) {
    post_frames.push_back(protocol::EncodeFrame(
        "channel_post_publish", wsapi::ChannelPostPublishWire{channel, PostText(channel, admin, i, now_ms + i)}));
  }

  // Slots 0 .. n-1 are the subscribers, slot n the admin.
  std::vector<std::unique_ptr<Conn>> conns(static_cast<size_t>(n + 1));
  std::vector<Strand> strands;
  for (int i = 0; i <= n; ++i) strands.push_back(r.NewStrand());
  const auto setup_deadline = Clock::now() + 60s;
  bool created = false;
  const std::vector<Strand> admin_strand{strands.back()};
  r.Run(
      1,
      [&](int) -> asio::awaitable<void> {
        std::unique_ptr<Conn> c = co_await Dial(t, setup_deadline);
        if (!c) co_return;
        const bool authenticated = co_await Authenticate(*c, t, admin);
        if (!authenticated) co_return;
        c->Deadline(setup_deadline);
        const bool sent = co_await c->Write(state_frame);
        if (!sent) co_return;
        created = co_await AwaitReply(*c, "channel_state_publish_ack", "channel_state_publish");
        conns[static_cast<size_t>(n)] = std::move(c);
      },
      &admin_strand);
  if (!created) {
    std::fprintf(stderr, "post_fanout: the channel could not be created\n");
    CloseAll(r, conns, strands);
    return res;
  }

  // The subscribers, kSetupParallel at a time.
  std::atomic<int> subscribed{0};
  for (int first = 0; first < n && Clock::now() < setup_deadline; first += kSetupParallel) {
    const int batch = std::min(kSetupParallel, n - first);
    const std::vector<Strand> batch_strands(strands.begin() + first, strands.begin() + first + batch);
    r.Run(
        batch,
        [&, first](int i) -> asio::awaitable<void> {
          const size_t k = static_cast<size_t>(first + i);
          std::unique_ptr<Conn> c = co_await Dial(t, setup_deadline);
          if (!c) co_return;
          const bool authenticated = co_await Authenticate(*c, t, subs[k]);
          if (!authenticated) co_return;
          c->Deadline(setup_deadline);
          const bool sent = co_await c->Write(subscribe_frame);
          if (!sent) co_return;
          const bool ok = co_await AwaitReply(*c, "channel_subscribe_ack", "channel_subscribe");
          if (!ok) co_return;
          conns[k] = std::move(c);
          subscribed.fetch_add(1);
        },
        &batch_strands);
  }
  res.subscribers = subscribed.load();
  if (res.subscribers < n) std::fprintf(stderr, "post_fanout: %d of %d subscribers connected\n", res.subscribers, n);

  if (pid) Settle(pid, 20s);
  res.expected = static_cast<uint64_t>(res.subscribers) * static_cast<uint64_t>(posts);
  std::atomic<uint64_t> delivered{0};
  std::atomic<int> published{0};
  std::mutex mu;
  std::optional<double> cpu_at_end;
  std::optional<Clock::time_point> end;
  const double cpu0 = pid ? CpuSeconds(pid) : 0;
  const auto start = Clock::now();
  const auto deadline = start + z.fanout_limit;
  // The subscribers read on their strands while the admin publishes on its
  // own; whoever receives the last expected notification stops the clocks.
  r.Run(
      n + 1,
      [&](int k) -> asio::awaitable<void> {
        Conn* c = conns[static_cast<size_t>(k)].get();
        if (!c) co_return;
        c->Deadline(deadline);
        if (k == n) {
          for (int i = 0; i < posts && Clock::now() < deadline; ++i) {
            const bool sent = co_await c->Write(post_frames[static_cast<size_t>(i)]);
            if (!sent) break;
            const bool acked = co_await AwaitReply(*c, "channel_post_publish_ack", "channel_post_publish");
            if (!acked) break;
            published.fetch_add(1);
          }
          co_return;
        }
        int got = 0;
        while (got < posts) {
          std::optional<std::string> m = co_await c->Read();
          if (!m) break;
          if (!HasType(*m, "deliver_message") || m->find("\"channel_post_notify\"") == std::string::npos) continue;
          ++got;
          if (delivered.fetch_add(1) + 1 == res.expected) {
            const double cpu = pid ? CpuSeconds(pid) : 0;
            std::lock_guard lock(mu);
            cpu_at_end = cpu;
            end = Clock::now();
          }
        }
      },
      &strands);
  const auto stop = end.value_or(Clock::now());
  res.wall = std::chrono::duration<double>(stop - start).count();
  res.cpu = pid ? cpu_at_end.value_or(CpuSeconds(pid)) - cpu0 : res.wall;
  res.delivered = delivered.load();
  res.published = published.load();
  CloseAll(r, conns, strands);
  return res;
}

}  // namespace kestrune::relaybench
