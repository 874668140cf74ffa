// Two or three gossip hosts on loopback in one process: channel documents
// travel between them, and the catch-up protocol serves what its source
// holds within its bounds.
#include "internal/gossip/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include "lib/base/test_wait.h"

namespace kestrune::gossip {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::WaitFor;

struct Received {
  std::string kind, channel_id, text;
  bool operator==(const Received&) const = default;
};

// Receive tasks add records on the host's thread while the test thread polls Got, so mu_ guards
// got_, and Got hands out a copy that later arrivals leave unchanged.
class RecordingHandler final : public TopicHandler {
 public:
  Task<void> OnState(std::string channel_id, std::string snapshot_json, std::string) override {
    Add({"state", std::move(channel_id), std::move(snapshot_json)});
    co_return;
  }
  Task<void> OnPost(std::string channel_id, std::string post_json) override {
    Add({"post", std::move(channel_id), std::move(post_json)});
    co_return;
  }
  Task<void> OnComment(std::string channel_id, std::string comment_json) override {
    Add({"comment", std::move(channel_id), std::move(comment_json)});
    co_return;
  }
  std::vector<Received> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  void Add(Received r) {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(r));
  }
  mutable std::mutex mu_;
  std::vector<Received> got_;
};

// Posts "p1".."pN" of one channel; remembers what it was asked.
class FakeSource final : public CatchupSource {
 public:
  std::string channel = "ch";
  int posts = 300;
  // Carries no lock: the tests clear and read it between exchanges, not while a request is being
  // served.
  std::vector<std::string> calls;

  Task<std::optional<State>> GetState(std::string channel_id) override {
    std::optional<State> out;
    if (channel_id == channel) out = State{R"({"channel_id":"ch"})", "sig"};
    co_return out;
  }
  Task<std::vector<std::string>> ListPostsLast(std::string channel_id, int64_t limit) override {
    calls.push_back("last " + std::to_string(limit));
    std::vector<std::string> out;
    if (channel_id == channel) {
      // The lower bound is clamped to 1 for limits above the number of posts. With 300 posts and a
      // limit of 50 it starts at 300 - 50 + 1 = 251, giving "p251" to "p300", oldest first.
      for (int64_t i = std::max<int64_t>(1, posts - limit + 1); i <= posts; ++i) out.push_back("p" + std::to_string(i));
    }
    co_return out;
  }
  Task<Page> ListPostsSince(std::string channel_id, int64_t since_ms, int64_t limit) override {
    calls.push_back("since " + std::to_string(since_ms) + " " + std::to_string(limit));
    Page page;
    if (channel_id == channel) {
      // Both values derive from the cursor received, so the answer shows whether it arrived
      // intact: 1234 gives the post "p1234" and the next cursor 1235.
      page.posts = {"p" + std::to_string(since_ms)};
      page.next_since_ms = since_ms + 1;
    }
    co_return page;
  }
};

// Members are destroyed in reverse order, so gossip goes before the handler and the host it refers
// to.
struct Node {
  std::unique_ptr<p2p::Host> host;
  RecordingHandler handler;
  std::unique_ptr<Host> gossip;
};

class GossipHosts : public ::testing::Test {
 protected:
  // Every gossip host closes before any p2p host does, so topics are left while the hosts beneath
  // are still running.
  void TearDown() override {
    for (auto& n : nodes_) n->gossip->Close();
    for (auto& n : nodes_) (void)n->host->Close();
  }

  // Each node sits behind a unique_ptr, so the returned reference stays valid when a later Add
  // makes nodes_ grow. The checks are EXPECT because ASSERT can only be used in functions
  // returning void.
  Node& Add() {
    auto n = std::make_unique<Node>();
    p2p::HostConfig hc;
    hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    hc.threads = 1;
    auto host = p2p::Host::Create(std::move(hc));
    EXPECT_TRUE(host);
    n->host = std::move(*host);
    // The null DHT means no announcements and no provider search, which leaves the posts topic as
    // the only place PickCatchupPeer can find a peer.
    auto g = Host::New(*n->host, nullptr, n->handler);
    EXPECT_TRUE(g) << g.error().Text();
    n->gossip = std::move(*g);
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }

  static void Connect(Node& a, Node& b) {
    a.host->RunBlocking([&]() -> p2p::Task<void> {
      p2p::AddrInfo info{b.host->ID(), b.host->Addrs()};
      auto st = co_await a.host->Connect(std::move(info), 5s);
      EXPECT_TRUE(st) << st.error().Text();
    });
  }

  // RunBlocking takes a Task<void> here, so the result leaves through `out`, an optional so that T
  // needs no default constructor. The lambda in f lives until RunBlocking returns, which keeps its
  // captures valid while the coroutine it made is suspended.
  template <class T>
  static T Run(Node& n, std::function<p2p::Task<T>()> f) {
    std::optional<T> out;
    n.host->RunBlocking([&]() -> p2p::Task<void> { out.emplace(co_await f()); });
    return std::move(*out);
  }

  static Deadline In(std::chrono::seconds s) { return std::chrono::steady_clock::now() + s; }

  // Sends `request` as raw bytes on a catch-up stream and returns all the
  // server wrote back.
  static std::string RawExchange(Node& from, Node& to, std::string request) {
    return Run<std::string>(from, [&]() -> p2p::Task<std::string> {
      std::vector<std::string> protos{std::string(kCatchupProtocol)};
      auto s = co_await from.host->NewStream(to.host->ID(), std::move(protos), 5s);
      if (!s) co_return "open failed";
      (void)co_await s->Write(AsBytes(request));
      (void)co_await s->CloseWrite();
      // The results of the write and the half-close are ignored because the server may give up on
      // a bad request before reading all of it; what can be read back decides the outcome.
      auto all = co_await s->ReadAll(1 << 20);
      // Marks a failed read with "<", which can't be confused with an answer, as those are JSON
      // objects starting with "{".
      if (!all) co_return "<" + all.error().Text() + ">";
      co_return std::string(AsText(*all));
    });
  }

  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(GossipHosts, DocumentsReachJoinedPeersOnTheirChannelsTopicsButNotTheirAuthor) {
  Node& a = Add();
  Node& b = Add();
  Connect(a, b);
  for (Node* n : {&a, &b}) {
    auto st = Run<Status>(*n, [n] { return n->gossip->Join("ch"); });
    ASSERT_TRUE(st) << st.error().Text();
  }
  // Joining again is a no-op.
  ASSERT_TRUE(Run<Status>(a, [&] { return a.gossip->Join("ch"); }));
  // A finished Join doesn't mean that a already knows of b's subscription, and a document
  // published before then could miss b.
  ASSERT_TRUE(WaitFor([&] { return !a.gossip->Router().MeshPeers(TopicName("ch", TopicKind::kPosts)).empty(); }));

  ASSERT_TRUE(Run<Status>(a, [&] { return a.gossip->PublishState("ch", "snap", "sig"); }));
  ASSERT_TRUE(Run<Status>(a, [&] { return a.gossip->PublishPost("ch", "post"); }));
  ASSERT_TRUE(Run<Status>(a, [&] { return a.gossip->PublishComment("ch", "comment"); }));
  // Publishing to a channel not yet carried joins it.
  ASSERT_TRUE(Run<Status>(a, [&] { return a.gossip->PublishPost("other", "post2"); }));
  EXPECT_EQ(a.gossip->JoinedChannels(), (std::vector<std::string>{"ch", "other"}));

  // Three, not four: b never joined "other", so "post2" doesn't reach its handler.
  ASSERT_TRUE(WaitFor([&] { return b.handler.Got().size() == 3; }));
  auto got = b.handler.Got();
  // Each topic has its own receive task, so the order across kinds isn't fixed; sorting by kind
  // gives comment, post, state.
  std::sort(got.begin(), got.end(), [](const Received& x, const Received& y) { return x.kind < y.kind; });
  EXPECT_EQ(got,
            (std::vector<Received>{{"comment", "ch", "comment"}, {"post", "ch", "post"}, {"state", "ch", "snap"}}));
  EXPECT_TRUE(a.handler.Got().empty());

  // A peer of the posts topic is the catch-up peer of a joined channel.
  auto picked = Run<Result<p2p::PeerId>>(b, [&] { return b.gossip->PickCatchupPeer("ch", In(5s)); });
  ASSERT_TRUE(picked) << picked.error().Text();
  // Node a is the only other member of the topic, so the random choice has one possible result.
  EXPECT_EQ(*picked, a.host->ID());
}

TEST_F(GossipHosts, PeerChoiceFailures) {
  Node& a = Add();
  Node& b = Add();
  // Neither path can give a peer: a hasn't joined "ch", and there is no DHT to ask.
  auto none = Run<Result<p2p::PeerId>>(a, [&] { return a.gossip->PickCatchupPeer("ch", In(5s)); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no peers available for catch-up");

  auto empty = Run<Result<p2p::PeerId>>(a, [&] { return a.gossip->ConnectAndPickPeer({}, In(5s)); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "no multiaddrs");

  const std::string b_addr = b.host->Addrs().front().ToString() + "/p2p/" + b.host->ID().ToString();
  // A closed port of a made-up peer, text that is no address, an address
  // without its peer.
  const std::string unreachable = "/ip4/127.0.0.1/tcp/1/p2p/" + a.host->ID().ToString();
  // Each entry fails in its own way: the first can't be parsed, the second names no peer, and the
  // third joins a's own id to loopback port 1. The error is the general one, not the cause of any
  // single address.
  auto bad = Run<Result<p2p::PeerId>>(a, [&] {
    return a.gossip->ConnectAndPickPeer({"not an address", b.host->Addrs().front().ToString(), unreachable}, In(5s));
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "no reachable peers");

  auto good = Run<Result<p2p::PeerId>>(a, [&] { return a.gossip->ConnectAndPickPeer({"junk", b_addr}, In(5s)); });
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(*good, b.host->ID());
}

TEST_F(GossipHosts, CatchupServesItsSourceWithinItsBounds) {
  Node& client = Add();
  Node& server = Add();
  FakeSource source;
  server.gossip->SetCatchupSource(&source);
  Connect(client, server);
  auto fetch = [&](std::string ch, int64_t since, int64_t limit) {
    return Run<Result<CatchupResponse>>(
        client, [&] { return client.gossip->Catchup(server.host->ID(), ch, since, limit, In(10s)); });
  };

  struct Case {
    int64_t limit;
    std::string call;
    size_t posts;
  };
  // Limits outside 1..200 become 50; since 0 lists the newest, oldest first.
  for (const Case& c : {Case{0, "last 50", 50}, Case{500, "last 50", 50}, Case{-1, "last 50", 50},
                        Case{200, "last 200", 200}, Case{7, "last 7", 7}}) {
    source.calls.clear();
    auto resp = fetch("ch", 0, c.limit);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(source.calls, std::vector<std::string>{c.call}) << c.limit;
    ASSERT_EQ(resp->posts.size(), c.posts);
    EXPECT_EQ(resp->posts.back(), "p300");
    // The first post follows from the count: 301 - 50 = 251, 301 - 200 = 101, 301 - 7 = 294.
    EXPECT_EQ(resp->posts.front(), "p" + std::to_string(301 - c.posts));
    EXPECT_EQ(resp->state_json, R"({"channel_id":"ch"})");
    EXPECT_EQ(resp->state_sig_b64, "sig");
    EXPECT_EQ(resp->next_since_ms, 0);
  }
  source.calls.clear();
  // A nonzero since_ms selects ListPostsSince, and 10 lies within 1..200, so both numbers reach
  // the source unchanged.
  auto since = fetch("ch", 1234, 10);
  ASSERT_TRUE(since);
  EXPECT_EQ(source.calls, std::vector<std::string>{"since 1234 10"});
  EXPECT_EQ(since->posts, std::vector<std::string>{"p1234"});
  EXPECT_EQ(since->next_since_ms, 1235);

  // On the wire: an unknown channel is answered with only the empty list;
  // state and cursor are left out when empty.
  EXPECT_EQ(RawExchange(client, server,
                        R"({"channel_id":"nope","since_ms":0,"limit":5})"
                        "\n"),
            "{\"posts\":[]}\n");
  // The state travels as a string inside the JSON, hence the escaped quotes; next_since_ms is 0
  // and so left out.
  EXPECT_EQ(RawExchange(client, server,
                        R"({"channel_id":"ch","since_ms":0,"limit":1})"
                        "\n"),
            "{\"state_json\":\"{\\\"channel_id\\\":\\\"ch\\\"}\",\"state_sig_b64\":\"sig\",\"posts\":[\"p300\"]}\n");

  // No answer at all: a request over 4096 bytes, one without a channel, one
  // that is not JSON.
  const std::string big = R"({"channel_id":")" + std::string(4100, 'x') +
                          R"(","since_ms":0,"limit":5})"
                          "\n";
  for (const std::string& req : {big,
                                 std::string(R"({"since_ms":0,"limit":5})"
                                             "\n"),
                                 std::string("hello\n")}) {
    std::string answer = RawExchange(client, server, req);
    // Silence can show as a clean end of stream, read as empty text, or as a failed read, marked
    // "<"; either passes.
    EXPECT_TRUE(answer.empty() || answer.front() == '<') << answer.substr(0, 80);
  }
  // The client sends the empty channel id instead of refusing it itself, so the failure surfaces
  // when it decodes the missing answer, and the error names the peer.
  auto missing = fetch("", 0, 5);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("decode catchup resp from " + server.host->ID().ToString() + ": "))
      << missing.error().Text();

  // Without a source every channel is unknown.
  server.gossip->SetCatchupSource(nullptr);
  EXPECT_EQ(RawExchange(client, server,
                        R"({"channel_id":"ch","since_ms":0,"limit":5})"
                        "\n"),
            "{\"posts\":[]}\n");
}

// A client may read the answer before it half-closes its side: the server
// waits for that close instead of dropping (and so resetting) the stream
// once it has answered.
TEST_F(GossipHosts, CatchupAnswerReachesAClientThatHalfClosesLast) {
  Node& client = Add();
  Node& server = Add();
  FakeSource source;
  server.gossip->SetCatchupSource(&source);
  Connect(client, server);
  const std::string request = R"({"channel_id":"ch","since_ms":0,"limit":1})"
                              "\n";
  auto open = [&]() -> p2p::Task<Result<p2p::Stream>> {
    std::vector<std::string> protos{std::string(kCatchupProtocol)};
    auto s = co_await client.host->NewStream(server.host->ID(), std::move(protos), 5s);
    co_return s;
  };
  // Failures come back as text because ASSERT uses a plain `return`, which a coroutine can't
  // contain; the final comparison then shows which step failed.
  const std::string answer = Run<std::string>(client, [&]() -> p2p::Task<std::string> {
    auto s = co_await open();
    if (!s) co_return "open failed";
    Status sent = co_await s->Write(AsBytes(request));
    if (!sent) co_return "write failed";
    std::string got;
    // The answer ends with a newline and may arrive in several chunks, so reading goes on until
    // one is seen. An empty chunk is taken as the end of the stream.
    while (got.find('\n') == std::string::npos) {
      auto chunk = co_await s->Read();
      if (!chunk || chunk->empty()) co_return "no answer";
      got.append(AsText(*chunk));
    }
    // A whole exchange on another stream of the connection: whatever the
    // server did with the first stream after answering has reached us
    // by its end.
    auto other = co_await open();
    if (!other) co_return "open failed";
    Status sent_other = co_await other->Write(AsBytes(request));
    Status closed_other = co_await other->CloseWrite();
    auto answered_other = co_await other->ReadAll(1 << 20);
    if (!sent_other || !closed_other || !answered_other) co_return "second exchange failed";

    // The client still hasn't closed its side. Had the server reset the stream after answering,
    // this read would fail and its error would be returned; otherwise it ends at the server's
    // close and adds nothing to `got`.
    auto rest = co_await s->ReadAll(1 << 20);
    if (!rest) {
      std::string failed = "<" + rest.error().Text() + ">";
      co_return failed;
    }
    got.append(AsText(*rest));
    Status closed = co_await s->CloseWrite();
    if (!closed) co_return "close failed";
    co_return got;
  });
  EXPECT_EQ(answer,
            "{\"state_json\":\"{\\\"channel_id\\\":\\\"ch\\\"}\",\"state_sig_b64\":\"sig\",\"posts\":[\"p300\"]}\n");
}

}  // namespace
}  // namespace kestrune::gossip
