// Channels across three real nodes (B and C bootstrap from A): a channel
// created at A reaches subscribers at B and C through catch-up, and later
// posts travel by gossip and notify each node's own subscribers, from the
// post's author.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/protocol/records.h"
#include "internal/wsapi/channel_records.h"
#include "internal/wsapi/handle_records.h"
#include "lib/base/test_wait.h"
#include "lib/json/codec.h"
#include "tests/support/channel_documents.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using crypto::testing::SignatureText;

class ChannelGossip : public ThreeNodes {
 protected:
  static FrameReply PublishState(WsClient& c, std::string_view id, const std::string& snapshot, const Identity& by) {
    return Request(c, "channel_state_publish",
                   fmt::format(R"({{"channel_id":{},"snapshot_json":{},"sig_b64":"{}"}})", Quoted(id), Quoted(snapshot),
                               SignatureText(by, snapshot)));
  }
  static FrameReply PublishPost(WsClient& c, std::string_view channel, const std::string& post) {
    return Request(c, "channel_post_publish",
                   fmt::format(R"({{"channel_id":{},"post_json":{}}})", Quoted(channel), Quoted(post)));
  }
  static FrameReply Subscribe(WsClient& c, std::string_view channel) {
    return Request(c, "channel_subscribe", fmt::format(R"({{"channel_id":{}}})", Quoted(channel)), 40s);
  }
  // The post texts a node holds for `channel`, oldest first.
  static std::vector<std::string> Posts(WsClient& c, std::string_view channel) {
    auto reply = Request(c, "channel_posts_fetch", fmt::format(R"({{"channel_id":{}}})", Quoted(channel)));
    auto page = json::Decode<wsapi::ChannelPostsPageWire>(reply.payload);
    return page ? page->posts : std::vector<std::string>{"<" + reply.type + " " + reply.payload + ">"};
  }

  const Identity admin = Identity::Generate(), reader_b = Identity::Generate(), reader_c = Identity::Generate();
};

TEST_F(ChannelGossip, ChannelCaughtUpThenPostsNotifyEveryNodesSubscribersFromTheAuthor) {
  auto at_a = a_.Connect(admin);
  const std::string snap = ChannelSnapshot("news", 0, admin, admin, {&admin});
  ASSERT_EQ(PublishState(*at_a, "news", snap, admin).type, "channel_state_publish_ack");
  const std::string first = PostDoc("news", "p1", admin, 1, 1700000000100);
  ASSERT_EQ(PublishPost(*at_a, "news", first).type, "channel_post_publish_ack");

  // B and C have never seen the channel: subscribing fetches it from A.
  auto at_b = b_->Connect(reader_b);
  auto at_c = c_->Connect(reader_c);
  EXPECT_EQ(Subscribe(*at_b, "news").payload, R"({"channel_id":"news","subscriber_count":1})");
  EXPECT_EQ(Subscribe(*at_c, "news").payload, R"({"channel_id":"news","subscriber_count":1})");
  EXPECT_EQ(Posts(*at_b, "news"), std::vector<std::string>{first});
  EXPECT_EQ(Request(*at_c, "channel_state_fetch", R"({"channel_id":"news"})").payload,
            fmt::format(R"({{"channel_id":"news","snapshot_json":{},"sig_b64":"{}"}})", Quoted(snap),
                        SignatureText(admin, snap)));

  // A later post at A: every other node stores it and notifies its own
  // subscriber, in the author's name.
  const std::string second = PostDoc("news", "p2", admin, 1, 1700000000200);
  ASSERT_EQ(PublishPost(*at_a, "news", second).type, "channel_post_publish_ack");
  for (WsClient* reader : {at_b.get(), at_c.get()}) {
    auto note = ReadEnvelope(*reader, 20s);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->kind, "channel_post_notify");
    EXPECT_EQ(note->from, admin.key);
  }
  EXPECT_EQ(Posts(*at_b, "news"), (std::vector<std::string>{first, second}));
  EXPECT_EQ(Posts(*at_c, "news"), (std::vector<std::string>{first, second}));

  // A post published at B travels back to A. A applied neither of its own
  // posts a second time (that would have been refused and logged).
  const std::string third = PostDoc("news", "p3", admin, 1, 1700000000300);
  auto admin_at_b = b_->Connect(admin);
  ASSERT_EQ(PublishPost(*admin_at_b, "news", third).type, "channel_post_publish_ack");
  ASSERT_TRUE(WaitFor([&] { return Posts(*at_a, "news").size() == 3; }, 20s));
  for (const auto& line : a_.Proc().Lines())
    EXPECT_EQ(line.find("gossip OnPost ch=news drop"), std::string::npos) << line;
}

TEST_F(ChannelGossip, UnknownChannelIsNotFoundAfterTheCatchupFails) {
  auto at_c = c_->Connect(reader_c);
  EXPECT_EQ(Subscribe(*at_c, "nowhere").payload, R"({"channel_id":"nowhere","reason":"not_found"})");
  EXPECT_TRUE(c_->Proc().WaitForLine("gossip catchup pick peer ch=nowhere: no peers available for catch-up", 5s));
  auto again = c_->Connect(reader_c);
  EXPECT_EQ(Request(*again, "channel_unsubscribe", R"({"channel_id":"nowhere"})").type, "channel_unsubscribe_ack");
}

// A handle registered at A is found at B through the DHT, and a client at C
// subscribes by it: C reaches A by the addresses A put into the record and
// fetches the channel from it.
TEST_F(ChannelGossip, HandleRegisteredAtOneNodeResolvesAndSubscribesAtOthers) {
  auto at_a = a_.Connect(admin);
  const std::string snap = ChannelSnapshot("news", 0, admin, admin, {&admin});
  ASSERT_EQ(PublishState(*at_a, "news", snap, admin).type, "channel_state_publish_ack");
  const std::string post = PostDoc("news", "p1", admin, 1, 1700000000100);
  ASSERT_EQ(PublishPost(*at_a, "news", post).type, "channel_post_publish_ack");

  // The client's addresses are replaced by A's own.
  const std::string record =
      MakeChannelHandleRecord("daily_news", "news", admin, NowSeconds(), {"/ip4/192.0.2.1/tcp/1/p2p/" + a_.PeerId()});
  auto reply = Request(*at_a, "register_channel_handle", R"({"record":)" + record + "}");
  ASSERT_EQ(reply.type, "register_channel_handle_ack") << reply.payload;
  EXPECT_EQ(reply.payload, R"({"handle":"daily_news"})");

  auto at_b = b_->Connect(reader_b);
  std::optional<wsapi::LookupChannelHandleResultWire> found;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto r = Request(*at_b, "lookup_channel_handle", R"({"handle":"daily_news"})");
        auto decoded = json::Decode<wsapi::LookupChannelHandleResultWire>(r.payload);
        if (decoded) found = std::move(*decoded);
        return found && found->found;
      },
      20s));
  ASSERT_TRUE(found->record);
  EXPECT_EQ(found->record->channel_id, "news");
  ASSERT_FALSE(found->record->hn_multiaddrs.empty());
  for (const auto& addr : found->record->hn_multiaddrs) EXPECT_TRUE(addr.ends_with("/p2p/" + a_.PeerId())) << addr;
  EXPECT_EQ(Request(*at_b, "lookup_channel_handle", R"({"handle":"nobody_here"})").payload,
            R"({"handle":"nobody_here","found":false})");

  auto at_c = c_->Connect(reader_c);
  reply = Request(*at_c, "subscribe_by_handle", R"({"handle":"daily_news"})", 40s);
  EXPECT_EQ(reply.type, "channel_subscribe_ack") << reply.payload;
  EXPECT_EQ(reply.payload, R"({"channel_id":"news","subscriber_count":1})");
  EXPECT_EQ(Posts(*at_c, "news"), std::vector<std::string>{post});
  reply = Request(*at_c, "subscribe_by_handle", R"({"handle":"nobody_here"})", 40s);
  EXPECT_EQ(reply.payload, R"({"handle":"nobody_here","reason":"not_found"})");
}

}  // namespace
}  // namespace kestrune::testing
