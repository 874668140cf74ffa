// Routers on in-process hosts talking over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "lib/base/test_wait.h"
#include "lib/pubsub/pubsub.h"
#include "lib/pubsub/rpc.h"
#include "lib/pubsub/sign.h"

namespace kestrune::pubsub {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::WaitFor;

// Everything a subscription yields, collected by a reader loop that runs
// until the subscription ends.
struct Inbox {
  std::mutex mu;
  std::vector<Message> got;
  std::optional<Error> end;

  size_t Size() {
    std::lock_guard lk(mu);
    return got.size();
  }
  std::vector<std::string> Texts() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& m : got) out.emplace_back(AsText(m.data));
    return out;
  }
  bool Ended() {
    std::lock_guard lk(mu);
    return end.has_value();
  }
};

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool Has(const std::vector<p2p::PeerId>& v, const p2p::PeerId& p) { return std::find(v.begin(), v.end(), p) != v.end(); }

// Streams a bare peer keeps open without reading them.
struct Held {
  std::mutex mu;
  std::vector<p2p::Stream> streams;
};
p2p::Task<void> Hold(std::shared_ptr<Held> h, p2p::Stream s) {
  std::lock_guard lk(h->mu);
  h->streams.push_back(std::move(s));
  co_return;
}

// Everything a bare peer reads from a stream, split into RPCs.
struct Sink {
  std::mutex mu;
  std::vector<Rpc> rpcs;
  bool bad = false;
  bool Has(std::string_view text) {
    std::lock_guard lk(mu);
    for (const auto& r : rpcs)
      for (const auto& m : r.publish)
        if (m.data && AsText(*m.data) == text) return true;
    return false;
  }
  size_t Controls() {
    std::lock_guard lk(mu);
    return static_cast<size_t>(std::count_if(rpcs.begin(), rpcs.end(), [](const Rpc& r) { return r.control.has_value(); }));
  }
};
p2p::Task<void> Drain(std::shared_ptr<Sink> sink, p2p::Stream s) {
  FrameReader frames(1 << 20);
  for (;;) {
    auto chunk = co_await s.Read(64 * 1024);
    if (!chunk || chunk->empty()) co_return;
    frames.Feed(*chunk);
    Bytes body;
    while (frames.Next(body) == FrameReader::State::kFrame) {
      auto rpc = Rpc::Decode(body);
      std::lock_guard lk(sink->mu);
      if (rpc) sink->rpcs.push_back(std::move(*rpc));
      else sink->bad = true;
    }
  }
}

struct Node {
  std::unique_ptr<p2p::Host> host;
  std::unique_ptr<Router> router;  // null for a bare host
  const p2p::PeerId& Id() const { return host->ID(); }
};

class PubsubNetwork : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& n : nodes_)
      if (n->router) n->router->Close();
    for (auto& n : nodes_) (void)n->host->Close();
  }

  Node& Add(std::function<void(Config&)> tune = {}, bool with_router = true) {
    p2p::HostConfig hc;
    hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    hc.threads = 1;
    auto host = p2p::Host::Create(std::move(hc));
    EXPECT_TRUE(host);
    auto n = std::make_unique<Node>();
    n->host = std::move(*host);
    if (with_router) {
      Config c;
      c.heartbeat_interval = 100ms;
      c.heartbeat_initial_delay = 10ms;
      // Gossip about a message for 2 s, as with the default heartbeat, so a
      // loaded machine's slow round trip does not outlast it.
      c.history_gossip = 20;
      c.history_length = 25;
      if (tune) tune(c);
      auto r = Router::Create(*n->host, c);
      EXPECT_TRUE(r);
      n->router = std::move(*r);
    }
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }

  static void Connect(Node& a, Node& b) {
    a.host->RunBlocking([&]() -> p2p::Task<void> {
      p2p::AddrInfo info{b.Id(), b.host->Addrs()};
      auto st = co_await a.host->Connect(std::move(info), 5s);
      EXPECT_TRUE(st) << st.error().Text();
    });
  }

  static std::shared_ptr<Inbox> Collect(Node& n, std::shared_ptr<Subscription> sub) {
    auto box = std::make_shared<Inbox>();
    n.host->Spawn([sub, box]() -> p2p::Task<void> {
      for (;;) {
        auto m = co_await sub->Next();
        std::lock_guard lk(box->mu);
        if (!m) {
          box->end = m.error();
          co_return;
        }
        box->got.push_back(std::move(*m));
      }
    });
    return box;
  }

  static Status Publish(Node& n, Topic& t, std::string_view text) {
    Status out;
    n.host->RunBlocking([&]() -> p2p::Task<void> {
      Bytes data = B(text);
      out = co_await t.Publish(std::move(data));
    });
    return out;
  }

  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(PubsubNetwork, MeshFormsAndMessagesCrossItOnceEach) {
  // 0 - 1 - 2 - 3, and 1 - 3: node 0 reaches 2 and 3 only through 1, and
  // 2 and 3 each get the message twice (from 1 and from each other).
  for (int i = 0; i < 4; ++i) Add();
  Connect(*nodes_[0], *nodes_[1]);
  Connect(*nodes_[1], *nodes_[2]);
  Connect(*nodes_[2], *nodes_[3]);
  Connect(*nodes_[1], *nodes_[3]);
  std::vector<std::shared_ptr<Topic>> topics;
  std::vector<std::shared_ptr<Inbox>> boxes;
  for (auto& n : nodes_) {
    auto t = n->router->Join("chat");
    ASSERT_TRUE(t);
    auto sub = (*t)->Subscribe();
    ASSERT_TRUE(sub);
    boxes.push_back(Collect(*n, *sub));
    topics.push_back(*t);
  }
  EXPECT_FALSE(nodes_[0]->router->Join("chat")) << "one Topic per name";
  auto linked = [&](size_t a, size_t b) {
    return Has(nodes_[a]->router->MeshPeers("chat"), nodes_[b]->Id()) &&
           Has(nodes_[b]->router->MeshPeers("chat"), nodes_[a]->Id());
  };
  ASSERT_TRUE(WaitFor([&] { return linked(0, 1) && linked(1, 2) && linked(2, 3) && linked(1, 3); }));
  EXPECT_TRUE(Has(topics[1]->ListPeers(), nodes_[0]->Id()));
  EXPECT_FALSE(Has(nodes_[0]->router->MeshPeers("chat"), nodes_[2]->Id())) << "not connected";

  ASSERT_TRUE(Publish(*nodes_[0], *topics[0], "one"));
  ASSERT_TRUE(Publish(*nodes_[0], *topics[0], "two"));
  ASSERT_TRUE(WaitFor([&] {
    return std::all_of(boxes.begin(), boxes.end(), [](auto& b) { return b->Size() >= 2; });
  }));
  // Wait until the duplicates have arrived (and been dropped) before counting.
  ASSERT_TRUE(WaitFor([&] {
    return nodes_[2]->router->Stats().duplicates + nodes_[3]->router->Stats().duplicates >= 2;
  }));
  ASSERT_TRUE(Publish(*nodes_[3], *topics[3], "three"));
  ASSERT_TRUE(WaitFor([&] {
    return std::all_of(boxes.begin(), boxes.end(), [](auto& b) { return b->Size() >= 3; });
  }));
  for (size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE(i);
    auto texts = boxes[i]->Texts();
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "three", "two"}));
    std::lock_guard lk(boxes[i]->mu);
    for (const auto& m : boxes[i]->got) {
      const auto& author = AsText(m.data) == "three" ? nodes_[3]->Id() : nodes_[0]->Id();
      EXPECT_EQ(m.from, author);
      EXPECT_EQ(m.topic, "chat");
      Bytes want_id = author.ExtractPublicKey()->Marshal();
      want_id.insert(want_id.end(), m.seqno.begin(), m.seqno.end());
      EXPECT_EQ(m.id, want_id);
      EXPECT_EQ(m.seqno.size(), 8u);
      // Our own come back from us; node 2 hears node 0 only through others.
      if (m.from == nodes_[i]->Id()) {
        EXPECT_EQ(m.received_from, nodes_[i]->Id());
      }
      if (i == 2 && m.from == nodes_[0]->Id()) {
        EXPECT_NE(m.received_from, nodes_[0]->Id());
      }
    }
  }
  for (auto& n : nodes_) EXPECT_EQ(n->router->Stats().invalid_signature, 0u);
  EXPECT_EQ(nodes_[0]->router->Stats().published, 2u);
}

TEST_F(PubsubNetwork, AnOverfullMeshIsPrunedAndGossipReachesThoseLeftOut) {
  // A star: five leaves graft the hub, whose mesh may hold three at most
  // (cut back to two when over). A leaf's message then reaches the hub's
  // mesh by forwarding and the other leaves by IHAVE/IWANT.
  auto small = [](Config& c) {
    c.d = 2;
    c.d_lo = 1;
    c.d_hi = 3;
  };
  Node& hub = Add(small);
  for (int i = 0; i < 5; ++i) Add(small);
  std::vector<std::shared_ptr<Topic>> topics;
  std::vector<std::shared_ptr<Inbox>> boxes;
  for (auto& n : nodes_) {
    auto t = n->router->Join("star");
    ASSERT_TRUE(t);
    auto sub = (*t)->Subscribe();
    ASSERT_TRUE(sub);
    boxes.push_back(Collect(*n, *sub));
    topics.push_back(*t);
  }
  for (size_t i = 1; i < nodes_.size(); ++i) Connect(*nodes_[i], hub);
  ASSERT_TRUE(WaitFor([&] { return hub.router->ListPeers("star").size() == 5; }));
  // Pruned leaves are told to back off, so the hub's mesh settles within
  // its bounds: every leaf is in it (and has the hub in its own) or was
  // pruned.
  auto settled = [&] {
    const auto hub_mesh = hub.router->MeshPeers("star");
    if (hub_mesh.empty() || hub_mesh.size() > 3) return false;
    for (size_t i = 1; i < nodes_.size(); ++i) {
      const bool in = Has(hub_mesh, nodes_[i]->Id());
      const bool linked = Has(nodes_[i]->router->MeshPeers("star"), hub.Id());
      if (in != linked || (!in && nodes_[i]->router->Stats().prune_received == 0)) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitFor(settled));
  std::this_thread::sleep_for(300ms);  // three heartbeats
  const auto mesh = hub.router->MeshPeers("star");
  EXPECT_GE(mesh.size(), 1u);
  EXPECT_LE(mesh.size(), 3u);
  uint64_t pruned = 0;
  for (size_t i = 1; i < nodes_.size(); ++i) pruned += nodes_[i]->router->Stats().prune_received;
  EXPECT_GE(pruned, 2u);

  // From a leaf the hub keeps out of its mesh (two or more are).
  size_t from = 1;
  for (size_t i = 1; i < nodes_.size(); ++i)
    if (!Has(mesh, nodes_[i]->Id())) from = i;
  ASSERT_TRUE(Publish(*nodes_[from], *topics[from], "to all"));
  ASSERT_TRUE(WaitFor([&] { return std::all_of(boxes.begin(), boxes.end(), [](auto& b) { return b->Size() == 1; }); }));
  EXPECT_GE(hub.router->Stats().iwant_answered, 1u) << "the leaves outside the mesh ask for it";
}

TEST_F(PubsubNetwork, ForgedAndGarbledInputIsDroppedAndCounted) {
  Node& a = Add();
  Node& raw = Add({}, /*with_router=*/false);
  auto t = a.router->Join("t");
  ASSERT_TRUE(t);
  auto sub = (*t)->Subscribe();
  ASSERT_TRUE(sub);
  auto box = Collect(a, *sub);
  Connect(raw, a);

  auto good = SignMessage(raw.host->Identity(), raw.Id(), "t", B("good"), SeqnoBytes(1));
  auto forged = SignMessage(raw.host->Identity(), raw.Id(), "t", B("orig"), SeqnoBytes(2));
  ASSERT_TRUE(good && forged);
  forged->data = B("evil");
  auto other = p2p::PrivateKey::GenerateEd25519();
  // Signed by someone else in raw's name.
  auto impostor = SignMessage(other, raw.Id(), "t", B("impostor"), SeqnoBytes(3));
  ASSERT_TRUE(impostor);
  Rpc rpc;
  rpc.subscriptions.push_back(SubOpts{true, "t"});
  rpc.publish = {*forged, *impostor, *good, *good};
  Bytes wire = EncodeFramed(rpc);
  const Bytes garbage = {0x03, 0x0a, 0x05, 0x08};  // a frame whose RPC runs past its end

  p2p::Stream s;
  raw.host->RunBlocking([&]() -> p2p::Task<void> {
    std::vector<std::string> protos;
    protos.emplace_back(kMeshsub11);
    p2p::PeerId to = a.Id();
    auto opened = co_await raw.host->NewStream(std::move(to), std::move(protos), 5s);
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    s = *opened;
    auto w = co_await s.Write(wire);
    EXPECT_TRUE(w);
  });
  ASSERT_TRUE(WaitFor([&] { return box->Size() == 1; }));
  EXPECT_EQ(box->Texts(), std::vector<std::string>{"good"});
  ASSERT_TRUE(WaitFor([&] { return a.router->Stats().duplicates == 1; }));
  auto stats = a.router->Stats();
  EXPECT_EQ(stats.invalid_signature, 2u);
  EXPECT_EQ(stats.received, 1u);
  EXPECT_TRUE(Has(a.router->ListPeers("t"), raw.Id()));

  // An RPC that does not parse ends the stream, and the peer with it.
  raw.host->RunBlocking([&]() -> p2p::Task<void> {
    auto w = co_await s.Write(garbage);
    EXPECT_TRUE(w);
  });
  ASSERT_TRUE(WaitFor([&] { return a.router->Stats().undecodable == 1; }));
  ASSERT_TRUE(WaitFor([&] { return !Has(a.router->ListPeers("t"), raw.Id()); }));
}

TEST_F(PubsubNetwork, PublishWithoutJoiningGoesThroughFanout) {
  Node& a = Add();
  Node& b = Add();
  auto tb = b.router->Join("news");
  ASSERT_TRUE(tb);
  auto sub = (*tb)->Subscribe();
  ASSERT_TRUE(sub);
  auto box = Collect(b, *sub);
  Connect(a, b);
  ASSERT_TRUE(WaitFor([&] { return Has(a.router->ListPeers("news"), b.Id()); }));
  Status st;
  a.host->RunBlocking([&]() -> p2p::Task<void> {
    Bytes data = B("flash");
    std::string topic = "news";
    st = co_await a.router->Publish(std::move(topic), std::move(data));
  });
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(WaitFor([&] { return box->Size() == 1; }));
  EXPECT_EQ(box->Texts(), std::vector<std::string>{"flash"});
  EXPECT_TRUE(a.router->MeshPeers("news").empty());
  // Too large for one RPC: refused before anything is sent.
  a.host->RunBlocking([&]() -> p2p::Task<void> {
    Bytes data(Config{}.max_message_size, 'x');
    std::string topic = "news";
    st = co_await a.router->Publish(std::move(topic), std::move(data));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == kErrMessageTooLarge);
}

TEST_F(PubsubNetwork, LeavingPrunesTheMeshReturningCatchesUpByGossipAndCloseEndsReaders) {
  Node& a = Add();
  Node& b = Add();
  Connect(a, b);
  auto ta = a.router->Join("room");
  auto tb = b.router->Join("room");
  ASSERT_TRUE(ta && tb);
  auto sa = (*ta)->Subscribe();
  auto sb = (*tb)->Subscribe();
  ASSERT_TRUE(sa && sb);
  auto box_a = Collect(a, *sa);
  auto box_b = Collect(b, *sb);
  ASSERT_TRUE(WaitFor([&] { return Has(a.router->MeshPeers("room"), b.Id()); }));

  // In use until its subscription is cancelled; closed once only.
  auto in_use = (*tb)->Close();
  ASSERT_FALSE(in_use);
  EXPECT_TRUE(in_use.error() == kErrTopicInUse);
  (*sb)->Cancel();
  ASSERT_TRUE(WaitFor([&] { return box_b->Ended(); }));
  EXPECT_TRUE(box_b->end->Is(kErrSubscriptionCancelled));
  ASSERT_TRUE((*tb)->Close());
  auto twice = (*tb)->Close();
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error() == kErrTopicClosed);
  auto late_sub = (*tb)->Subscribe();
  ASSERT_FALSE(late_sub);
  EXPECT_TRUE(late_sub.error() == kErrTopicClosed);
  auto late_pub = Publish(b, **tb, "after close");
  ASSERT_FALSE(late_pub);
  EXPECT_TRUE(late_pub.error() == kErrTopicClosed);

  ASSERT_TRUE(WaitFor([&] { return a.router->MeshPeers("room").empty() && a.router->ListPeers("room").empty(); }));
  EXPECT_GE(a.router->Stats().prune_received, 1u);
  // Published while b is away, so not sent to it.
  ASSERT_TRUE(Publish(a, **ta, "missed"));
  // b's PRUNE asked a to stay away: no GRAFT comes back while b re-joins,
  // and what b missed reaches it as gossip (IHAVE, IWANT, answer).
  auto again = b.router->Join("room");
  ASSERT_TRUE(again);
  auto s_again = (*again)->Subscribe();
  ASSERT_TRUE(s_again);
  auto box_again = Collect(b, *s_again);
  ASSERT_TRUE(WaitFor([&] { return box_again->Size() == 1; }));
  EXPECT_EQ(box_again->Texts(), std::vector<std::string>{"missed"});
  EXPECT_GE(a.router->Stats().iwant_answered, 1u);
  EXPECT_GE(b.router->Stats().iwant_sent, 1u);
  std::this_thread::sleep_for(300ms);  // three heartbeats
  EXPECT_FALSE(Has(a.router->MeshPeers("room"), b.Id()));
  EXPECT_FALSE(Has(b.router->MeshPeers("room"), a.Id()));

  a.router->Close();
  a.router->Close();
  ASSERT_TRUE(WaitFor([&] { return box_a->Ended(); }));
  EXPECT_TRUE(box_a->end->Is(kErrRouterClosed));
  EXPECT_FALSE(a.router->Join("other"));
}

TEST_F(PubsubNetwork, AStalledPeerIsDroppedNotBuffered) {
  Node& a = Add([](Config& c) { c.max_queued_rpcs = 8; });
  Node& stall = Add({}, /*with_router=*/false);
  // The stalled peer accepts our stream and never reads from it.
  auto held = std::make_shared<Held>();
  // Streams must not outlive their host: let go of them when the test ends.
  struct Release {
    std::shared_ptr<Held> h;
    ~Release() {
      std::lock_guard lk(h->mu);
      h->streams.clear();
    }
  } release{held};
  stall.host->SetStreamHandler(std::string(kMeshsub11), [held](p2p::Stream s) { return Hold(held, std::move(s)); });
  auto t = a.router->Join("t");
  ASSERT_TRUE(t);
  Connect(stall, a);
  // It subscribes over a stream of its own.
  p2p::Stream s;
  stall.host->RunBlocking([&]() -> p2p::Task<void> {
    std::vector<std::string> protos;
    protos.emplace_back(kMeshsub11);
    p2p::PeerId to = a.Id();
    auto opened = co_await stall.host->NewStream(std::move(to), std::move(protos), 5s);
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    s = *opened;
    Rpc rpc;
    rpc.subscriptions.push_back(SubOpts{true, "t"});
    Bytes wire = EncodeFramed(rpc);
    auto w = co_await s.Write(wire);
    EXPECT_TRUE(w);
  });
  ASSERT_TRUE(WaitFor([&] { return Has(a.router->ListPeers("t"), stall.Id()); }));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(held->mu);
    return !held->streams.empty();
  }));
  // 64 messages of 64 KiB: far past the peer's flow-control window, so the
  // writer blocks and the queue fills. Every Publish still returns at once.
  const std::string chunk(64 * 1024, 'z');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(Publish(a, **t, chunk));
  ASSERT_TRUE(WaitFor([&] { return a.router->Stats().slow_peers_dropped == 1; }));
  EXPECT_FALSE(Has(a.router->ListPeers("t"), stall.Id()));
  EXPECT_TRUE(a.router->MeshPeers("t").empty());
}

TEST_F(PubsubNetwork, FloodsubPeersGetTheirTopicsAndLeaveWithTheirConnection) {
  Node& a = Add([](Config& c) { c.max_peer_topics = 2; });
  Node& fl = Add({}, /*with_router=*/false);
  // A peer that speaks floodsub only.
  auto sink = std::make_shared<Sink>();
  fl.host->SetStreamHandler(std::string(kFloodsub), [sink](p2p::Stream s) { return Drain(sink, std::move(s)); });
  auto t = a.router->Join("t");
  ASSERT_TRUE(t);
  auto sub = (*t)->Subscribe();
  ASSERT_TRUE(sub);
  auto box = Collect(a, *sub);
  Connect(fl, a);

  auto msg = SignMessage(fl.host->Identity(), fl.Id(), "t", B("from floodsub"), SeqnoBytes(1));
  ASSERT_TRUE(msg);
  Rpc rpc;
  // Three topics against a limit of two: the third is not recorded.
  rpc.subscriptions = {SubOpts{true, "t"}, SubOpts{true, "u"}, SubOpts{true, "v"}};
  rpc.publish.push_back(*msg);
  Bytes wire = EncodeFramed(rpc);
  p2p::Stream s;
  fl.host->RunBlocking([&]() -> p2p::Task<void> {
    std::vector<std::string> protos;
    protos.emplace_back(kFloodsub);
    p2p::PeerId to = a.Id();
    auto opened = co_await fl.host->NewStream(std::move(to), std::move(protos), 5s);
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    s = *opened;
    auto w = co_await s.Write(wire);
    EXPECT_TRUE(w);
  });
  ASSERT_TRUE(WaitFor([&] { return box->Size() == 1; }));
  EXPECT_EQ(box->Texts(), std::vector<std::string>{"from floodsub"});
  EXPECT_TRUE(Has(a.router->ListPeers("u"), fl.Id()));
  EXPECT_FALSE(Has(a.router->ListPeers("v"), fl.Id()));

  // Our messages reach it without a mesh; it gets no control messages,
  // even after heartbeats with messages to gossip about.
  ASSERT_TRUE(Publish(a, **t, "to floodsub"));
  ASSERT_TRUE(WaitFor([&] { return sink->Has("to floodsub"); }));
  std::this_thread::sleep_for(300ms);  // three heartbeats
  EXPECT_EQ(sink->Controls(), 0u);
  EXPECT_FALSE(sink->bad);
  EXPECT_TRUE(a.router->MeshPeers("t").empty());

  // Its connection goes: it leaves every topic.
  (void)fl.host->Close();
  ASSERT_TRUE(WaitFor([&] { return a.router->ListPeers("t").empty() && a.router->ListPeers("u").empty(); }));
}

}  // namespace
}  // namespace kestrune::pubsub
