// The channel operations with a gossip layer: what they hand it (after the
// client's acknowledgement, texts exactly as accepted) and the catch-up of a
// channel this node has never seen. The gossip layer here is a stand-in
// that records calls and answers as told; the real one is tested against
// other nodes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <mutex>
#include <thread>

#include "internal/channels/store.h"
#include "internal/channelsubs/store.h"
#include "internal/comments/store.h"
#include "internal/crypto/test_documents.h"
#include "internal/posts/store.h"
#include "internal/router/router.h"
#include "internal/wsapi/test_gossip.h"
#include "internal/wsapi/server.h"
#include "lib/base/test_dir.h"
#include "lib/json/text.h"
#include "tests/support/ws_client.h"

namespace kestrune::wsapi {
namespace {

namespace asio = boost::asio;
using crypto::testing::SignatureText;
using crypto::testing::SignItem;
using kestrune::testing::Identity;
using kestrune::testing::WsClient;


std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

class ChannelGossipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = kv::Db::Open(dir_ / "channels.db").value();
    channels_ = channels::Store::New(*db_).value();
    posts_ = posts::Store::New(*db_, *channels_).value();
    comments_ = comments::Store::New(*db_, *channels_, *posts_).value();
    subs_ = channelsubs::Store::New(*db_).value();
    ServerConfig config;
    config.router = &router_;
    config.channels = channels_.get();
    config.posts = posts_.get();
    config.comments = comments_.get();
    config.subs = subs_.get();
    config.gossip = &gossip_;
    server_ = std::make_unique<Server>(io_, pool_, std::move(config));
    ASSERT_TRUE(server_->Listen(0));
    server_->Serve();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    client_ = std::make_unique<WsClient>();
    ASSERT_TRUE(client_->Connect(server_->Port()));
    ASSERT_TRUE(client_->Authenticate(admin_));
  }
  void TearDown() override {
    client_.reset();
    server_->Shutdown(std::chrono::seconds(2));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string Request(const std::string& type, const std::string& payload) {
    EXPECT_TRUE(client_->Send(fmt::format(R"({{"type":"{}","payload":{}}})", type, payload)));
    return client_->Read().value_or("<none>");
  }
  std::string Snapshot(std::string_view id, int64_t version, const Identity& signer) {
    return fmt::format(R"({{"channel_id":"{}","name":"n","description":"","created_at_ms":1,)"
                       R"("created_by_pub_key":"{}","version":{},"admins":["{}"],"comments_enabled":true,)"
                       R"("signed_by_admin_pub_key":"{}","signed_at_ms":1}})",
                       id, admin_.key, version, admin_.key, signer.key);
  }
  std::string Post(std::string_view ch, std::string_view id, int64_t version) {
    return SignItem(admin_, fmt::format(R"({{"post_id":"{}","channel_id":"{}","author_pub_key":"{}","version":{},)"
                                        R"("text":"t","created_at_ms":{},"signed_by_pub_key":"{}","signed_at_ms":1}})",
                                        id, ch, admin_.key, version, version * 10, admin_.key));
  }
  // Background publications land shortly after the acknowledgement.
  std::vector<std::string> CallsAfter(size_t n) {
    for (int i = 0; i < 200 && gossip_.Calls().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return gossip_.Calls();
  }

  kestrune::testing::TempDir dir_;
  std::unique_ptr<kv::Db> db_;
  std::unique_ptr<channels::Store> channels_;
  std::unique_ptr<posts::Store> posts_;
  std::unique_ptr<comments::Store> comments_;
  std::unique_ptr<channelsubs::Store> subs_;
  wsapi::testing::RecordingGossip gossip_;
  router::Router router_{SystemClock::Instance()};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::unique_ptr<Server> server_;
  const Identity admin_ = Identity::Generate();
  std::unique_ptr<WsClient> client_;
};

TEST_F(ChannelGossipTest, AcceptedDocumentsArePassedOnAsReceived) {
  gossip_.publish_result = Error::Msg("no peers in topic");
  const std::string snap = Snapshot("ch", 0, admin_);
  const std::string sig = SignatureText(admin_, snap);
  EXPECT_EQ(Request("channel_state_publish",
                    fmt::format(R"({{"channel_id":"ch","snapshot_json":{},"sig_b64":"{}"}})", Quoted(snap), sig)),
            R"({"type":"channel_state_publish_ack","payload":{"channel_id":"ch","version":0}})");
  const std::string post = Post("ch", "p1", 1);
  EXPECT_EQ(Request("channel_post_publish", fmt::format(R"({{"channel_id":"ch","post_json":{}}})", Quoted(post))),
            R"({"type":"channel_post_publish_ack","payload":{"channel_id":"ch","post_id":"p1","version":1}})");
  const std::string comment = SignItem(
      admin_, fmt::format(R"({{"comment_id":"c1","channel_id":"ch","parent_post_id":"p1","author_pub_key":"{}",)"
                          R"("version":1,"text":"x","created_at_ms":5,"signed_by_pub_key":"{}","signed_at_ms":1}})",
                          admin_.key, admin_.key));
  EXPECT_EQ(
      Request("channel_comment_publish", fmt::format(R"({{"channel_id":"ch","comment_json":{}}})", Quoted(comment))),
      R"({"type":"channel_comment_publish_ack","payload":{"channel_id":"ch","comment_id":"c1","version":1}})");
  // Refused documents are not passed on.
  EXPECT_NE(Request("channel_post_publish", fmt::format(R"({{"channel_id":"ch","post_json":{}}})", Quoted(post)))
                .find("stale_version"),
            std::string::npos);
  const auto calls = CallsAfter(3);
  EXPECT_EQ(calls, (std::vector<std::string>{fmt::format("state ch {} {}", snap, sig), fmt::format("post ch {}", post),
                                             fmt::format("comment ch {}", comment)}));
}

TEST_F(ChannelGossipTest, SubscribingToAnUnknownChannelCatchesUpFirst) {
  CatchupResponse resp;
  resp.state_json = Snapshot("far", 0, admin_);
  resp.state_sig_b64 = SignatureText(admin_, resp.state_json);
  resp.posts = {Post("far", "p1", 1), Post("far", "p2", 2)};  // the edited one is refused
  gossip_.catchup = resp;
  EXPECT_EQ(Request("channel_subscribe", R"({"channel_id":"far"})"),
            R"({"type":"channel_subscribe_ack","payload":{"channel_id":"far","subscriber_count":1}})");
  EXPECT_EQ(gossip_.Calls(), (std::vector<std::string>{"pick far true", "catchup 12D3KooWpeer far 0 50", "join far"}));
  EXPECT_EQ(Request("channel_posts_fetch", R"({"channel_id":"far"})"),
            fmt::format(R"({{"type":"channel_posts_page","payload":{{"channel_id":"far","posts":[{}]}}}})",
                        Quoted(Post("far", "p1", 1))));
  // A known channel needs no catch-up; joining again is the gossip layer's
  // business.
  EXPECT_EQ(Request("channel_subscribe", R"({"channel_id":"far"})"),
            R"({"type":"channel_subscribe_ack","payload":{"channel_id":"far","subscriber_count":1}})");
  EXPECT_EQ(gossip_.Calls().back(), "join far");
  EXPECT_EQ(gossip_.Calls().size(), 4u);
}

// The channel's state came by gossip while the catch-up ran: the answer's
// copy of it is refused as stale, and its posts are stored all the same.
TEST_F(ChannelGossipTest, CatchUpStoresThePostsOfAStateThatArrivedMeanwhile) {
  CatchupResponse resp;
  resp.state_json = Snapshot("race", 0, admin_);
  resp.state_sig_b64 = SignatureText(admin_, resp.state_json);
  resp.posts = {Post("race", "p1", 1)};
  gossip_.catchup = resp;
  gossip_.during_catchup = [&] { ASSERT_TRUE(channels_->Put(resp.state_json, resp.state_sig_b64)); };
  EXPECT_EQ(Request("channel_subscribe", R"({"channel_id":"race"})"),
            R"({"type":"channel_subscribe_ack","payload":{"channel_id":"race","subscriber_count":1}})");
  EXPECT_EQ(Request("channel_posts_fetch", R"({"channel_id":"race"})"),
            fmt::format(R"({{"type":"channel_posts_page","payload":{{"channel_id":"race","posts":[{}]}}}})",
                        Quoted(Post("race", "p1", 1))));
}

TEST_F(ChannelGossipTest, FailedCatchUpIsNotFoundAndRecordsNothing) {
  // State that fails its checks: dropped, and every post then has no channel.
  CatchupResponse resp;
  resp.state_json = Snapshot("bad", 0, admin_);
  resp.state_sig_b64 = SignatureText(admin_, "something else");
  resp.posts = {Post("bad", "p1", 1)};
  gossip_.catchup = resp;
  EXPECT_EQ(Request("channel_subscribe", R"({"channel_id":"bad"})"),
            R"({"type":"channel_error","payload":{"channel_id":"bad","reason":"not_found"}})");
  gossip_.peer = Error::Msg("no peers available for catch-up");
  EXPECT_EQ(Request("channel_subscribe", R"({"channel_id":"none"})"),
            R"({"type":"channel_error","payload":{"channel_id":"none","reason":"not_found"}})");
  EXPECT_EQ(gossip_.Calls(), (std::vector<std::string>{"pick bad true", "catchup 12D3KooWpeer bad 0 50", "pick none true"}));
  EXPECT_EQ(subs_->Count().value(), 0u);
  EXPECT_EQ(posts_->Count().value(), 0u);
}

}  // namespace
}  // namespace kestrune::wsapi
