// The node's side of channel gossip over real stores: what a received
// document does (stored, refused with a log line, or dropped unseen when it
// names another channel than its topic's) and whom a received post notifies.
#include "cmd/node/gossip_adapters.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/protocol/frame.h"
#include "lib/base/test_dir.h"
#include "lib/log/log.h"
#include "tests/support/channel_documents.h"

namespace kestrune::node {
namespace {

namespace asio = boost::asio;
using crypto::testing::SignatureText;
using kestrune::testing::ChannelSnapshot;
using kestrune::testing::CommentDoc;
using kestrune::testing::Identity;
using kestrune::testing::PostDoc;
using kestrune::testing::TempDir;

// Log lines, captured once for the whole binary (writers cannot be removed).
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  static Captured& Get() {
    static Captured* c = [] {
      auto* c = new Captured;
      log::AddWriter([c](std::string_view line) {
        std::lock_guard lock(c->mu);
        c->lines.emplace_back(line);
      });
      return c;
    }();
    return *c;
  }
};

// A client connection that keeps what it is sent.
class Inbox final : public router::ConnWriter {
 public:
  Status WriteMessage(std::string message) override {
    std::lock_guard lock(mu);
    frames.push_back(std::move(message));
    return Ok();
  }
  void Close() override {}
  std::vector<std::string> Frames() {
    std::lock_guard lock(mu);
    return frames;
  }
  std::mutex mu;
  std::vector<std::string> frames;
};

class GossipAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    db = *kv::Db::Open(dir.Path() + "/channels.db");
    channels = *channels::Store::New(*db);
    posts = *posts::Store::New(*db, *channels);
    comments = *comments::Store::New(*db, *channels, *posts);
    subs = *channelsubs::Store::New(*db);
    Captured::Get();
    for (const char* ch : {"news", "other"}) {
      const std::string snap = ChannelSnapshot(ch, 0, admin, admin, {&admin});
      ASSERT_TRUE(channels->Put(snap, SignatureText(admin, snap)));
    }
  }

  std::vector<std::string> Logged(std::string_view containing) {
    Captured& c = Captured::Get();
    std::lock_guard lock(c.mu);
    std::vector<std::string> out;
    for (const auto& l : c.lines) {
      if (l.find(containing) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  ChannelStores Stores() { return {channels.get(), posts.get(), comments.get(), subs.get()}; }

  TempDir dir;
  std::unique_ptr<kv::Db> db;
  std::unique_ptr<channels::Store> channels;
  std::unique_ptr<posts::Store> posts;
  std::unique_ptr<comments::Store> comments;
  std::unique_ptr<channelsubs::Store> subs;
  // The pool goes first: its last completions still reach `io`.
  boost::asio::io_context io;
  boost::asio::thread_pool blocking{1};
  const Identity admin = Identity::Generate(), reader = Identity::Generate();
};

TEST_F(GossipAdapters, ReceivedDocumentsAreCheckedStoredAndNotifiedFromTheirAuthor) {
  router::Router router;
  router.SetBlocking(&blocking);
  auto inbox = std::make_shared<Inbox>();
  router.Register(reader.key, inbox, "127.0.0.1");
  ASSERT_TRUE(subs->Subscribe("news", reader.key));
  ASSERT_TRUE(subs->Subscribe("other", reader.key));
  GossipHandlerAdapter adapter(Stores(), &router, blocking, SystemClock::Instance());
  std::thread runner([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });

  auto on_post = [&](std::string topic_channel, std::string doc) {
    asio::co_spawn(io, adapter.OnPost(std::move(topic_channel), std::move(doc)), asio::use_future).get();
  };
  // A validly signed post of "other" arriving on the topic of "news": nothing
  // stored, nobody notified, nothing logged. On its own topic it is stored
  // and notifies the subscriber, from the author.
  const std::string foreign = PostDoc("other", "p1", admin, 1, 1700000000100);
  on_post("news", foreign);
  EXPECT_TRUE(posts->ListLast("other", 10)->empty());
  EXPECT_TRUE(posts->ListLast("news", 10)->empty());
  EXPECT_TRUE(inbox->Frames().empty());
  EXPECT_TRUE(Logged("gossip OnPost").empty());
  on_post("other", foreign);
  EXPECT_EQ(*posts->ListLast("other", 10), std::vector<std::string>{foreign});
  ASSERT_EQ(inbox->Frames().size(), 1u);
  auto frame = protocol::DecodeFrame(inbox->Frames()[0]);
  ASSERT_TRUE(frame);
  auto env = protocol::DecodePayload<protocol::Envelope>(frame->payload);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->kind, "channel_post_notify");
  EXPECT_EQ(env->from, admin.key);
  EXPECT_EQ(env->to, reader.key);

  // The same post again is refused by the store and logged; nobody hears of it.
  on_post("other", foreign);
  EXPECT_EQ(Logged("gossip OnPost ch=other drop: ").size(), 1u);
  EXPECT_EQ(inbox->Frames().size(), 1u);

  // State: a bad signature is refused with a log line naming the topic's
  // channel in full; a foreign snapshot is dropped unseen.
  const std::string v1 = ChannelSnapshot("news", 1, admin, admin, {&admin});
  asio::co_spawn(io, adapter.OnState("news", v1, SignatureText(reader, v1)), asio::use_future).get();
  EXPECT_EQ(Logged("gossip OnState ch=news drop: ").size(), 1u);
  const std::string other_v1 = ChannelSnapshot("other", 1, admin, admin, {&admin});
  asio::co_spawn(io, adapter.OnState("news", other_v1, SignatureText(admin, other_v1)), asio::use_future).get();
  EXPECT_EQ(Logged("gossip OnState").size(), 1u);
  asio::co_spawn(io, adapter.OnState("news", v1, SignatureText(admin, v1)), asio::use_future).get();
  EXPECT_NE(channels->Get("news")->value().snapshot_json.find("\"version\":1"), std::string::npos);

  // Comments: foreign ones unseen, others stored.
  const std::string comment = CommentDoc("other", "p1", "c1", reader, 1, 1700000000200);
  asio::co_spawn(io, adapter.OnComment("news", comment), asio::use_future).get();
  EXPECT_TRUE(Logged("gossip OnComment").empty());
  asio::co_spawn(io, adapter.OnComment("other", comment), asio::use_future).get();
  EXPECT_TRUE(Logged("gossip OnComment").empty());
  EXPECT_EQ(comments->List("other", "p1", 0, 10)->comments.size(), 1u);

  io.stop();
  runner.join();
}

TEST_F(GossipAdapters, CatchupSourceReadsTheStores) {
  const std::string p1 = PostDoc("news", "p1", admin, 1, 1700000000100);
  const std::string p2 = PostDoc("news", "p2", admin, 1, 1700000000200);
  ASSERT_TRUE(posts->Put(p1));
  ASSERT_TRUE(posts->Put(p2));
  GossipCatchupSource source(Stores(), blocking);
  std::thread runner([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });
  auto state = asio::co_spawn(io, source.GetState("news"), asio::use_future).get();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->snapshot_json, ChannelSnapshot("news", 0, admin, admin, {&admin}));
  EXPECT_FALSE(asio::co_spawn(io, source.GetState("nope"), asio::use_future).get());
  EXPECT_EQ(asio::co_spawn(io, source.ListPostsLast("news", 1), asio::use_future).get(), std::vector<std::string>{p2});
  auto page = asio::co_spawn(io, source.ListPostsSince("news", 1700000000100, 1), asio::use_future).get();
  EXPECT_EQ(page.posts, std::vector<std::string>{p1});
  EXPECT_EQ(page.next_since_ms, 1700000000101);  // just past the last one listed
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace kestrune::node
