// The channel handle operations over a live session: registration and its
// refusals, lookups here and in the DHT, and subscribing by handle with and
// without a catch-up. The DHT and the gossip layer are stand-ins that record
// calls and answer as told.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <map>
#include <mutex>
#include <thread>

#include "internal/channels/store.h"
#include "internal/channelsubs/store.h"
#include "internal/crypto/test_documents.h"
#include "internal/handles/store.h"
#include "internal/handles/test_records.h"
#include "internal/posts/store.h"
#include "internal/router/router.h"
#include "internal/wsapi/test_gossip.h"
#include "internal/wsapi/handle_directory.h"
#include "internal/wsapi/server.h"
#include "lib/base/test_dir.h"
#include "lib/base/test_wait.h"
#include "lib/json/codec.h"
#include "tests/support/ws_client.h"

namespace kestrune::wsapi {
namespace {

namespace asio = boost::asio;
using crypto::testing::SignatureText;
using crypto::testing::SignItem;
using handles::ChannelHandleRecord;
using handles::testing::Creator;
using handles::testing::MintedJson;
using kestrune::testing::Identity;
using kestrune::testing::WsClient;

// What the fake directory reports as this node's addresses. Tests expect them in place of the
// addresses the client registered.
const std::vector<std::string> kNodeAddrs = {"/ip4/127.0.0.1/tcp/7001/p2p/12D3KooWThisNode",
                                              "/ip4/10.0.0.1/tcp/7001/p2p/12D3KooWThisNode"};

// Calls arrive on the server's threads while the test thread reads the log, so the mutex guards
// both. Tests fill values directly, before sending the request that reads it.
class FakeDirectory final : public HandleDirectory {
 public:
  std::mutex mu;
  std::map<std::string, std::string> values;  // what Get finds
  std::vector<std::string> calls;             // "put <key> <value>", "get <key>"

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::string> PeerAddrs() const override { return kNodeAddrs; }
  asio::awaitable<Status> Put(std::string key, Bytes value, Deadline deadline) override {
    std::lock_guard lock(mu);
    // Checks that the publishing task passes a deadline no more than five seconds ahead, matching
    // kDirectoryLimit.
    EXPECT_LE(deadline - std::chrono::steady_clock::now(), std::chrono::seconds(5));
    calls.push_back(fmt::format("put {} {}", key, AsText(value)));
    co_return Ok();
  }
  asio::awaitable<Result<Bytes>> Get(std::string key, Deadline) override {
    std::lock_guard lock(mu);
    calls.push_back("get " + key);
    // Starts as an error and is replaced only when the key is present, so an unlisted key looks
    // like a failed DHT lookup.
    Result<Bytes> r = Error::Msg("routing: not found");
    if (auto it = values.find(key); it != values.end()) r = Bytes(it->second.begin(), it->second.end());
    co_return r;
  }
};


// Builds the text expected after registration: the same record and signature with other addresses.
// Going through the codec gives the same member order as the server, which matters because tests
// compare whole strings.
std::string WithAddrs(const std::string& record_json, const std::vector<std::string>& addrs) {
  ChannelHandleRecord r = json::Decode<ChannelHandleRecord>(record_json).value();
  r.hn_multiaddrs = addrs;
  return json::Encode(r);
}

// Runs a real server and real stores over a temporary database, and talks to it through one
// WebSocket client. Only the directory and the gossip layer are fakes.
class HandleOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = kv::Db::Open(dir_ / "channels.db").value();
    channels_ = channels::Store::New(*db_).value();
    posts_ = posts::Store::New(*db_, *channels_).value();
    subs_ = channelsubs::Store::New(*db_).value();
    handles_ = handles::ChannelHandleStore::New(*db_).value();
    // The config holds plain pointers, so the fixture owns what they point to and keeps it alive
    // until the server is gone.
    ServerConfig config;
    config.router = &router_;
    config.channels = channels_.get();
    config.posts = posts_.get();
    config.subs = subs_.get();
    config.gossip = &gossip_;
    config.handles = handles_.get();
    config.directory = &directory_;
    server_ = std::make_unique<Server>(io_, pool_, std::move(config));
    ASSERT_TRUE(server_->Listen(0));
    server_->Serve();
    // The work guard keeps run() from returning while the server is idle, so both threads last
    // until TearDown.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    client_ = std::make_unique<WsClient>();
    ASSERT_TRUE(client_->Connect(server_->Port()));
    // The session's key is that of creator 0, which is why this key shows up as the subscriber in
    // later tests. Registration looks at the record's creator instead, so records by creator 1 can
    // be sent over the same session.
    ASSERT_TRUE(client_->Authenticate(Creator(0)));
    // ch1 and ch2 belong to creator 0, ch3 to creator 1.
    ASSERT_TRUE(CreateChannel("ch1", Creator(0)));
    ASSERT_TRUE(CreateChannel("ch2", Creator(0)));
    ASSERT_TRUE(CreateChannel("ch3", Creator(1)));
  }
  // The order matters. The client leaves first, then the server shuts down while the io threads
  // can still run its handlers, then the guard is released and the context stopped. The threads
  // must be joined before the vector is destroyed, since destroying a joinable std::thread ends
  // the program.
  void TearDown() override {
    client_.reset();
    server_->Shutdown(std::chrono::seconds(2));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Makes a version 0 snapshot whose creator is also its only admin and its signer. Doubled braces
  // are how fmt writes a literal brace.
  static std::string Snapshot(std::string_view id, const Identity& creator) {
    return fmt::format(R"({{"channel_id":"{}","name":"n","description":"","created_at_ms":1,)"
                       R"("created_by_pub_key":"{}","version":0,"admins":["{}"],"comments_enabled":true,)"
                       R"("signed_by_admin_pub_key":"{}","signed_at_ms":1}})",
                       id, creator.key, creator.key, creator.key);
  }
  // The author signs its own post, so a post by someone who is not an admin is still well formed
  // and correctly signed.
  static std::string Post(std::string_view ch, std::string_view id, const Identity& author) {
    return SignItem(author, fmt::format(R"({{"post_id":"{}","channel_id":"{}","author_pub_key":"{}","version":1,)"
                                        R"("text":"t","created_at_ms":10,"signed_by_pub_key":"{}","signed_at_ms":1}})",
                                        id, ch, author.key, author.key));
  }
  // Writes straight to the store, so a test can have channels by several creators without a
  // session for each.
  bool CreateChannel(std::string_view id, const Identity& creator) {
    const std::string snap = Snapshot(id, creator);
    return channels_->Put(snap, SignatureText(creator, snap)).has_value();
  }
  std::string Request(const std::string& type, const std::string& payload) {
    EXPECT_TRUE(client_->Send(fmt::format(R"({{"type":"{}","payload":{}}})", type, payload)));
    return client_->Read().value_or("<none>");
  }
  std::string Register(const std::string& record_json) {
    return Request("register_channel_handle", fmt::format(R"({{"record":{}}})", record_json));
  }
  std::string Lookup(const std::string& handle) {
    return Request("lookup_channel_handle", fmt::format(R"({{"handle":"{}"}})", handle));
  }
  // The expected frames are exact text, so a change in member order or an extra member fails the
  // tests too.
  static std::string HandleError(std::string_view handle, std::string_view reason) {
    return fmt::format(R"({{"type":"handle_error","payload":{{"handle":"{}","reason":"{}"}}}})", handle, reason);
  }
  static std::string Ack(std::string_view handle) {
    return fmt::format(R"({{"type":"register_channel_handle_ack","payload":{{"handle":"{}"}}}})", handle);
  }
  static std::string Found(std::string_view handle, const std::string& record_json) {
    return fmt::format(
        R"({{"type":"lookup_channel_handle_result","payload":{{"handle":"{}","found":true,"record":{}}}}})", handle,
        record_json);
  }
  // When nothing is found the record member is left out altogether, not sent as null.
  static std::string NotFound(std::string_view handle) {
    return fmt::format(R"({{"type":"lookup_channel_handle_result","payload":{{"handle":"{}","found":false}}}})",
                       handle);
  }
  static std::string SubscribeAck(std::string_view ch, int n) {
    return fmt::format(
        R"({{"type":"channel_subscribe_ack","payload":{{"channel_id":"{}","subscriber_count":{}}}}})", ch, n);
  }

  // Members are destroyed in reverse order, so this order is needed: client and server go before
  // the io context and the stores they use, the stores before the database, and the directory on
  // disk last.
  kestrune::testing::TempDir dir_;
  std::unique_ptr<kv::Db> db_;
  std::unique_ptr<channels::Store> channels_;
  std::unique_ptr<posts::Store> posts_;
  std::unique_ptr<channelsubs::Store> subs_;
  std::unique_ptr<handles::ChannelHandleStore> handles_;
  FakeDirectory directory_;
  wsapi::testing::RecordingGossip gossip_;
  router::Router router_{SystemClock::Instance()};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<WsClient> client_;
};

TEST_F(HandleOpsTest, RegistrationRefusals) {
  const std::string good = MintedJson("news", "ch1", 0, 100);
  // Decodes a fresh copy on each call, so cases do not affect one another. The record is not
  // minted again after the change, so its proof of work and signature are still those of the
  // original.
  auto edit = [&](auto change) {
    ChannelHandleRecord r = json::Decode<ChannelHandleRecord>(good).value();
    change(r);
    return fmt::format(R"({{"record":{}}})", json::Encode(r));
  };
  // Exactly `size` bytes: the record followed by an ignored member.
  auto padded = [&](size_t size) {
    std::string p = fmt::format(R"({{"record":{},"pad":""}})", good);
    // The text ends in a quote and a brace, so size minus 2 is the spot inside the empty pad
    // string. If the unpadded text had 400 bytes, 3697 letters would bring it to 4097. The
    // requested size must not be below the unpadded length, or the subtraction would wrap around.
    p.insert(p.size() - 2, size - p.size(), 'x');
    return p;
  };
  // The expected handle is empty where the payload is refused before a record is read, and
  // otherwise repeats the handle as sent, even a malformed one such as "News".
  struct Case {
    const char* name;
    std::string payload, want;
  } cases[] = {
      {"4097 bytes", padded(4097), HandleError("", "too_large")},
      {"payload of the wrong kind", R"("news")", HandleError("", "bad_format")},
      {"record of the wrong kind", R"({"record":[]})", HandleError("", "bad_format")},
      {"upper case", edit([](auto& r) { r.handle = "News"; }), HandleError("News", "bad_format")},
      {"33 characters", edit([](auto& r) { r.handle = std::string(33, 'n'); }),
       HandleError(std::string(33, 'n'), "bad_format")},
      {"no addresses", edit([](auto& r) { r.hn_multiaddrs.clear(); }), HandleError("news", "bad_format")},
      {"work for another ts", edit([](auto& r) { r.ts = 101; }), HandleError("news", "bad_pow")},
      {"signature of another text",
       edit([](auto& r) { r.sig_b64 = Base64UrlEncode(AsBytes(Creator(0).Sign("other"))); }),
       HandleError("news", "bad_sig")},
      {"unknown channel", fmt::format(R"({{"record":{}}})", MintedJson("news", "nochannel", 0, 100)),
       HandleError("news", "not_owner")},
      {"signed by someone else", fmt::format(R"({{"record":{}}})", MintedJson("news", "ch1", 1, 100)),
       HandleError("news", "not_owner")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Request("register_channel_handle", c.payload), c.want);
  }
  // None of the refusals may leave a record behind. The registration after this also shows that
  // the session still works after all those errors.
  EXPECT_EQ(handles_->ListAll().value().size(), 0u);
  // The limit is inclusive.
  EXPECT_EQ(Request("register_channel_handle", padded(4096)), Ack("news"));
}

// Follows one handle through registration, a move to another channel and a takeover attempt,
// checking after each what a lookup returns and what was put in the DHT.
TEST_F(HandleOpsTest, RegisterLookupAndReplace) {
  const std::string news1 = MintedJson("news", "ch1", 0, 100);
  EXPECT_EQ(Register(news1), Ack("news"));
  // This node's addresses replace the client's, here and in the DHT.
  const std::string stored1 = WithAddrs(news1, kNodeAddrs);
  EXPECT_EQ(Lookup("news"), Found("news", stored1));
  const std::string put1 = "put /kestrune/channel-handle/news " + stored1;
  // The put runs in its own task and may finish after the ack has been read, so the test has to
  // wait for it.
  ASSERT_TRUE(kestrune::testing::WaitFor([&] { return !directory_.Calls().empty(); }));
  EXPECT_EQ(directory_.Calls(), std::vector<std::string>{put1});

  // The creator moves the handle to another of its channels.
  const std::string news2 = MintedJson("news", "ch2", 0, 200);
  // The same creator may register the handle again: the record for ch2 replaces the one for ch1,
  // and the lookup must return it in full.
  EXPECT_EQ(Register(news2), Ack("news"));
  const std::string stored2 = WithAddrs(news2, kNodeAddrs);
  EXPECT_EQ(Lookup("news"), Found("news", stored2));
  // Another creator cannot take it over, even for a channel of its own.
  EXPECT_EQ(Register(MintedJson("news", "ch3", 1, 50)), HandleError("news", "not_owner"));
  // The refused attempt left the stored record as it was.
  EXPECT_EQ(Lookup("news"), Found("news", stored2));
  // Three registrations but two puts, since a refused one returns before anything is published.
  ASSERT_TRUE(kestrune::testing::WaitFor([&] { return directory_.Calls().size() == 2; }));
  EXPECT_EQ(directory_.Calls()[1], "put /kestrune/channel-handle/news " + stored2);
}

TEST_F(HandleOpsTest, LookupAsksTheDhtForWhatThisNodeLacks) {
  const std::string far = MintedJson("far_away", "farch", 2, 7);
  // Creator 2's channel is not in the local stores, so the answer can only come from the
  // directory.
  directory_.values["/kestrune/channel-handle/far_away"] = far;
  // A DHT value that is not the record of the handle asked for is no answer.
  directory_.values["/kestrune/channel-handle/wrong"] = far;
  // The record comes back exactly as the DHT held it; this node's addresses are put in at
  // registration, not at lookup.
  EXPECT_EQ(Lookup("far_away"), Found("far_away", far));
  // The value under this key is a valid, signed record for "far_away", so it is the comparison of
  // handles that turns it down.
  EXPECT_EQ(Lookup("wrong"), NotFound("wrong"));
  EXPECT_EQ(Lookup("unknown"), NotFound("unknown"));
  // No record can exist under a name outside the pattern: no network lookup.
  EXPECT_EQ(Lookup("Not/A/Handle"), NotFound("Not/A/Handle"));
  EXPECT_EQ(Request("lookup_channel_handle", "[1]"), HandleError("", "bad_format"));
  // Three gets for five requests: the name outside the pattern and the payload of the wrong kind
  // never reach the directory.
  EXPECT_EQ(directory_.Calls(),
            (std::vector<std::string>{"get /kestrune/channel-handle/far_away", "get /kestrune/channel-handle/wrong",
                                      "get /kestrune/channel-handle/unknown"}));
}

TEST_F(HandleOpsTest, SubscribeToALocalChannelNeedsNoCatchup) {
  // Registering stores the record here, and ch1 is already in the channel store, so the
  // subscription needs nothing from the network but the join.
  ASSERT_EQ(Register(MintedJson("news", "ch1", 0, 100)), Ack("news"));
  EXPECT_EQ(Request("subscribe_by_handle", R"({"handle":"news"})"), SubscribeAck("ch1", 1));
  // No connect or catchup appears in the log, which shows that the local copy of the channel was
  // enough.
  EXPECT_EQ(gossip_.Calls(), std::vector<std::string>{"join ch1"});
  EXPECT_EQ(subs_->List("ch1").value(), std::vector<std::string>{Creator(0).key});
  EXPECT_EQ(Request("subscribe_by_handle", R"({"handle":"nobody"})"), HandleError("nobody", "not_found"));
}

// The failures run first and the success last, because a successful catch-up stores farch and
// later requests would then skip the catch-up being tested.
TEST_F(HandleOpsTest, SubscribeToARemoteChannelCatchesUpFromItsHomeNode) {
  const std::string far = MintedJson("far_away", "farch", 2, 7);
  directory_.values["/kestrune/channel-handle/far_away"] = far;
  const std::string connect = "connect " + handles::testing::kTestMultiaddr + " true";
  // The 0 and 50 are the arguments CatchUpByHandle passes, 50 being kCatchupPosts.
  const std::string catchup = "catchup 12D3KooWpeer farch 0 50";
  const std::string snap = Snapshot("farch", Creator(2));
  CatchupResponse good;
  good.state_json = snap;
  good.state_sig_b64 = SignatureText(Creator(2), snap);
  // Both posts are correctly signed, but creator 1 is not in the snapshot's admin list, so only p1
  // is expected to be stored.
  good.posts = {Post("farch", "p1", Creator(2)), Post("farch", "p2", Creator(1))};  // the second is no admin's
  CatchupResponse other_channel;  // a valid channel, but not the one the record names
  other_channel.state_json = Snapshot("elsewhere", Creator(2));
  other_channel.state_sig_b64 = SignatureText(Creator(2), other_channel.state_json);
  // The id is right and the signature genuine, so only the comparison of creators can refuse this
  // one.
  CatchupResponse other_creator;
  other_creator.state_json = Snapshot("farch", Creator(1));
  other_creator.state_sig_b64 = SignatureText(Creator(1), other_creator.state_json);
  CatchupResponse forged = good;
  // The snapshot itself is unchanged and passes the owner comparison, so the refusal has to come
  // from the channel store's signature check.
  forged.state_sig_b64 = SignatureText(Creator(2), "something else");

  // The calls show how far each attempt got: an unreachable home stops after connect, while the
  // other failures include the catchup call. None of them may reach join.
  struct Case {
    const char* name;
    Result<std::string> peer;
    Result<CatchupResponse> resp;
    std::vector<std::string> calls;
  } failures[] = {
      {"home unreachable", Error::Msg("dial failed"), good, {connect}},
      {"catch-up fails", std::string("12D3KooWpeer"), Error::Msg("stream reset"), {connect, catchup}},
      {"no state", std::string("12D3KooWpeer"), CatchupResponse{}, {connect, catchup}},
      {"another channel", std::string("12D3KooWpeer"), other_channel, {connect, catchup}},
      {"another creator", std::string("12D3KooWpeer"), other_creator, {connect, catchup}},
      {"state refused", std::string("12D3KooWpeer"), forged, {connect, catchup}},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    // The fake is reset between requests, after the previous reply has been read, so no handler is
    // using it at that moment.
    gossip_.calls.clear();
    gossip_.peer = c.peer;
    gossip_.catchup = c.resp;
    EXPECT_EQ(Request("subscribe_by_handle", R"({"handle":"far_away"})"), HandleError("far_away", "catchup_failed"));
    EXPECT_EQ(gossip_.Calls(), c.calls);
    // Each failure must leave no subscriber and no channel. This also keeps the cases independent,
    // as a stored farch would make the next request skip its catch-up. "elsewhere" is checked
    // because the wrong channel was correctly signed and could have been stored under its own id.
    EXPECT_EQ(subs_->Count().value(), 0u);
    EXPECT_EQ(channels_->Get("farch").value(), std::nullopt);
    EXPECT_EQ(channels_->Get("elsewhere").value(), std::nullopt);
  }

  gossip_.calls.clear();
  gossip_.peer = std::string("12D3KooWpeer");
  gossip_.catchup = good;
  EXPECT_EQ(Request("subscribe_by_handle", R"({"handle":"far_away"})"), SubscribeAck("farch", 1));
  // The join comes last, after the state has been stored and the subscription recorded.
  EXPECT_EQ(gossip_.Calls(), (std::vector<std::string>{connect, catchup, "join farch"}));
  EXPECT_EQ(channels_->Get("farch").value()->snapshot_json, snap);
  // One of the two posts was kept, and the dropped one did not make the subscription fail.
  EXPECT_EQ(posts_->Count().value(), 1u);
  EXPECT_EQ(subs_->List("farch").value(), std::vector<std::string>{Creator(0).key});
}

}  // namespace
}  // namespace kestrune::wsapi
