// Our pubsub router against js gossipsub (tests/interop/gossip_peer.mjs) on
// loopback, both at their defaults: the mesh forms from both ends, signed
// messages cross it both ways and pass each side's strict checks, and a
// subscriber that comes back to a topic gets what it missed through IHAVE
// and IWANT, in both directions. Every wait is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/test_wait.h"
#include "lib/p2p/host.h"
#include "lib/p2p/multiaddr.h"
#include "lib/p2p/test_keys.h"
#include "lib/pubsub/pubsub.h"
#include "tests/interop/js_peer.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using testing::JsPeer;
using testing::WaitFor;

constexpr std::string_view kTopic = "kestrune/interop/gossip";

std::string Str(const bj::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct Inbox {
  std::mutex mu;
  std::vector<pubsub::Message> got;
  std::optional<pubsub::Message> Find(std::string_view text) {
    std::lock_guard lk(mu);
    for (const auto& m : got)
      if (AsText(m.data) == text) return m;
    return std::nullopt;
  }
};

// Our identity: Ed25519 (the key inlined in the peer ID) or RSA (the ID a
// hash, the key carried in each message).
class GossipInterop : public ::testing::TestWithParam<p2p::testing::TestKey> {
 protected:
  void SetUp() override {
    js_ = std::make_unique<JsPeer>("gossip_peer.mjs");
    ASSERT_TRUE(js_->Ready()) << "js peer did not start (npm ci in tests/interop?)";
    p2p::HostConfig hc;
    auto key = p2p::PrivateKey::Unmarshal(HexDecode(GetParam().private_hex).value());
    ASSERT_TRUE(key);
    hc.identity = *key;
    hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    auto host = p2p::Host::Create(std::move(hc));
    ASSERT_TRUE(host);
    host_ = std::move(*host);
    auto router = pubsub::Router::Create(*host_);  // defaults throughout
    ASSERT_TRUE(router);
    router_ = std::move(*router);
    auto js_id = p2p::PeerId::Parse(js_->PeerId());
    ASSERT_TRUE(js_id);
    js_id_ = *js_id;
  }

  void TearDown() override {
    if (router_) router_->Close();
    if (host_) (void)host_->Close();
    js_.reset();
  }

  bj::object Js(bj::object cmd) {
    auto r = js_->Call(std::move(cmd));
    EXPECT_TRUE(r.contains("ok") && r.at("ok").as_bool()) << bj::serialize(r);
    return r;
  }
  bj::object JsTopic(const char* op) { return Js({{"op", op}, {"topic", kTopic}}); }
  std::vector<std::string> JsList(const char* op) {
    std::vector<std::string> out;
    auto r = JsTopic(op);
    if (const auto* v = r.if_contains("peers"); v && v->is_array())
      for (const auto& p : v->as_array()) out.emplace_back(p.as_string());
    return out;
  }
  // The js peer's delivered message with this text, if any.
  std::optional<bj::object> JsMessage(std::string_view text) {
    auto r = Js({{"op", "messages"}});
    for (const auto& m : r.at("messages").as_array())
      if (Str(m.as_object(), "data") == text) return m.as_object();
    return std::nullopt;
  }
  bool JsHasUs(const char* op) {
    auto v = JsList(op);
    return std::find(v.begin(), v.end(), host_->ID().ToString()) != v.end();
  }
  bool WeHaveJs(const std::vector<p2p::PeerId>& v) { return std::find(v.begin(), v.end(), js_id_) != v.end(); }

  void ConnectToJs() {
    auto info = p2p::AddrInfo::FromP2pAddr(p2p::Multiaddr::Parse(js_->Addr()).value());
    ASSERT_TRUE(info);
    host_->RunBlocking([&]() -> p2p::Task<void> {
      p2p::AddrInfo target = *info;
      auto st = co_await host_->Connect(std::move(target), 10s);
      EXPECT_TRUE(st) << st.error().Text();
    });
  }

  // Joins and reads the topic on our side.
  std::shared_ptr<Inbox> JoinAndRead() {
    auto t = router_->Join(std::string(kTopic));
    EXPECT_TRUE(t);
    if (!t) return nullptr;
    topic_ = *t;
    auto sub = topic_->Subscribe();
    EXPECT_TRUE(sub);
    sub_ = *sub;
    auto box = std::make_shared<Inbox>();
    host_->Spawn([sub = sub_, box]() -> p2p::Task<void> {
      for (;;) {
        auto m = co_await sub->Next();
        if (!m) co_return;
        std::lock_guard lk(box->mu);
        box->got.push_back(std::move(*m));
      }
    });
    return box;
  }

  void Publish(std::string_view text) {
    Status st;
    host_->RunBlocking([&]() -> p2p::Task<void> {
      Bytes data(text.begin(), text.end());
      st = co_await topic_->Publish(std::move(data));
    });
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Both sides joined and each in the other's mesh.
  std::shared_ptr<Inbox> FormMesh() {
    auto box = JoinAndRead();
    JsTopic("subscribe");
    ConnectToJs();
    EXPECT_TRUE(WaitFor([&] { return WeHaveJs(router_->MeshPeers(kTopic)); }, 30s)) << "js never in our mesh";
    EXPECT_TRUE(WaitFor([&] { return JsHasUs("mesh"); }, 30s, 200ms)) << "we never in js's mesh";
    return box;
  }

  std::unique_ptr<JsPeer> js_;
  std::unique_ptr<p2p::Host> host_;
  std::unique_ptr<pubsub::Router> router_;
  p2p::PeerId js_id_;
  std::shared_ptr<pubsub::Topic> topic_;
  std::shared_ptr<pubsub::Subscription> sub_;
};

TEST_P(GossipInterop, MeshFormsBothWaysAndSignedMessagesCrossIt) {
  auto box = FormMesh();
  ASSERT_TRUE(box);
  // js reports the GRAFT that put us in its mesh.
  auto events = Js({{"op", "events"}});
  bool grafted = false;
  for (const auto& e : events.at("events").as_array())
    grafted |= Str(e.as_object(), "event") == "graft" && Str(e.as_object(), "peer") == host_->ID().ToString();
  EXPECT_TRUE(grafted) << bj::serialize(events);

  // js → us: its signature checks out here, and its id is from ‖ seqno.
  Js({{"op", "publish"}, {"topic", kTopic}, {"data", "hello from js"}});
  ASSERT_TRUE(WaitFor([&] { return box->Find("hello from js").has_value(); }, 20s));
  auto theirs = *box->Find("hello from js");
  EXPECT_EQ(theirs.from, js_id_);
  EXPECT_EQ(theirs.received_from, js_id_);
  ASSERT_EQ(theirs.seqno.size(), 8u);
  Bytes want_id = js_id_.ExtractPublicKey().value().Marshal();
  want_id.insert(want_id.end(), theirs.seqno.begin(), theirs.seqno.end());
  EXPECT_EQ(theirs.id, want_id);

  // us → js: js checks signatures strictly by default and delivers only
  // what passes; it names the message by the same id we do.
  Publish("hello from kestrune");
  std::optional<bj::object> ours;
  ASSERT_TRUE(WaitFor([&] { return (ours = JsMessage("hello from kestrune")).has_value(); }, 20s, 200ms));
  EXPECT_EQ(Str(*ours, "type"), "signed");
  EXPECT_EQ(Str(*ours, "from"), host_->ID().ToString());
  EXPECT_EQ(Str(*ours, "via"), host_->ID().ToString());
  EXPECT_EQ(Str(*ours, "seqno").size(), 16u);
  auto mine = box->Find("hello from kestrune");
  ASSERT_TRUE(mine) << "our own publication comes back to our reader";
  // js shows its ids as unpadded base64.
  std::string our_id_text = Base64StdEncode(mine->id);
  while (!our_id_text.empty() && our_id_text.back() == '=') our_id_text.pop_back();
  EXPECT_EQ(Str(*ours, "msgId"), our_id_text);

  auto stats = router_->Stats();
  EXPECT_EQ(stats.invalid_signature, 0u);
  EXPECT_EQ(stats.undecodable, 0u);
  EXPECT_GE(stats.received, 1u);
}

TEST_P(GossipInterop, ReturningSubscribersCatchUpThroughIhaveAndIwant) {
  auto box = FormMesh();
  ASSERT_TRUE(box);

  // js leaves: it PRUNEs us with a backoff, so when it comes back neither
  // side may GRAFT the other for a minute. A message we publish meanwhile
  // can reach it only as gossip: an IHAVE from our heartbeat, its IWANT,
  // our answer.
  JsTopic("unsubscribe");
  ASSERT_TRUE(WaitFor([&] { return !WeHaveJs(router_->ListPeers(kTopic)); }, 20s));
  EXPECT_FALSE(WeHaveJs(router_->MeshPeers(kTopic)));
  // Its PRUNE may come in an RPC of its own after the unsubscription.
  ASSERT_TRUE(WaitFor([&] { return router_->Stats().prune_received >= 1; }, 20s));
  Publish("sent while js was away");
  JsTopic("subscribe");
  std::optional<bj::object> caught;
  ASSERT_TRUE(WaitFor([&] { return (caught = JsMessage("sent while js was away")).has_value(); }, 20s, 200ms));
  EXPECT_EQ(Str(*caught, "via"), host_->ID().ToString());
  EXPECT_FALSE(WeHaveJs(router_->MeshPeers(kTopic))) << "js came back into our mesh: the test proves nothing";
  auto stats = router_->Stats();
  EXPECT_GE(stats.ihave_sent, 1u);
  EXPECT_GE(stats.iwant_answered, 1u);

  // The other way: we leave, js publishes, we come back and ask for it.
  sub_->Cancel();
  ASSERT_TRUE(topic_->Close());
  sub_.reset();
  topic_.reset();
  ASSERT_TRUE(WaitFor([&] { return !JsHasUs("subscribers"); }, 20s, 200ms));
  Js({{"op", "publish"}, {"topic", kTopic}, {"data", "sent while we were away"}});
  const uint64_t asked_before = router_->Stats().iwant_sent;
  auto again = JoinAndRead();
  ASSERT_TRUE(again);
  ASSERT_TRUE(WaitFor([&] { return again->Find("sent while we were away").has_value(); }, 20s));
  EXPECT_EQ(again->Find("sent while we were away")->from, js_id_);
  EXPECT_GT(router_->Stats().iwant_sent, asked_before);
  EXPECT_FALSE(WeHaveJs(router_->MeshPeers(kTopic)));
  EXPECT_EQ(router_->Stats().invalid_signature, 0u);
  // js, for its part, grafted us once, when the mesh first formed, and
  // pruned us once, when it left: both catch-ups went around the mesh.
  auto events = Js({{"op", "events"}});
  int grafts = 0, prunes = 0;
  for (const auto& e : events.at("events").as_array()) {
    if (Str(e.as_object(), "peer") != host_->ID().ToString()) continue;
    grafts += Str(e.as_object(), "event") == "graft";
    prunes += Str(e.as_object(), "event") == "prune";
  }
  EXPECT_EQ(grafts, 1) << bj::serialize(events);
  EXPECT_EQ(prunes, 1) << bj::serialize(events);
}

p2p::testing::TestKey KeyNamed(std::string_view name) {
  for (const auto& k : p2p::testing::kTestKeys)
    if (k.name == name) return k;
  return {};
}

INSTANTIATE_TEST_SUITE_P(Identities, GossipInterop, ::testing::Values(KeyNamed("ed25519"), KeyNamed("rsa")),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune
