#include "internal/federation/federation.h"

#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "internal/federation/metrics.h"
#include "lib/base/test_dir.h"
#include "lib/base/test_wait.h"
#include "lib/limits/refusals.h"
#include "lib/p2p/host.h"
#include "lib/p2p/peerstore.h"

namespace kestrune::federation {
namespace {

using namespace std::chrono_literals;
using protocol::Envelope;

Envelope Env(std::string to, std::string id, size_t payload_size = 3) {
  Envelope e;
  e.id = std::move(id);
  e.from = "sender";
  e.to = std::move(to);
  e.payload = Bytes(payload_size, 0x61);
  e.ts = 7;
  return e;
}

// A node as the deliver stream sees it: who is connected, what it took.
struct Node {
  p2p::PrivateKey key = p2p::PrivateKey::GenerateEd25519();
  int port = 0;
  std::unique_ptr<p2p::Host> host;
  std::mutex mu;
  std::set<std::string> connected;
  std::vector<Envelope> live, stored;
  bool failing = false;
  DeliverLimits limits;

  void Start() {
    p2p::HostConfig cfg;
    cfg.identity = key;
    cfg.threads = 1;
    cfg.listen_addrs = {"/ip4/127.0.0.1/tcp/" + std::to_string(port)};
    auto h = p2p::Host::Create(std::move(cfg));
    ASSERT_TRUE(h) << h.error().Text();
    host = std::move(*h);
    port = host->Addrs().front().Tcp().value().port;
    RegisterDeliverHandler(*host,
                           LocalRouting{[this](const Envelope& e, bool) { return RouteLocal(this, e); },
                                        [this](const Envelope& e) { return DeliverIfOnline(e); }},
                           limits);
  }
  void Stop() { (void)host->Close(); }
  p2p::PeerId ID() const { return host->ID(); }

  static Task<Status> RouteLocal(Node* n, Envelope e) {
    std::lock_guard lock(n->mu);
    if (n->failing) co_return Error::Msg("disk full");
    (n->connected.contains(e.to) ? n->live : n->stored).push_back(std::move(e));
    co_return Ok();
  }
  bool DeliverIfOnline(const Envelope& e) {
    std::lock_guard lock(mu);
    if (!connected.contains(e.to)) return false;
    live.push_back(e);
    return true;
  }
  size_t Live() {
    std::lock_guard lock(mu);
    return live.size();
  }
  size_t Stored() {
    std::lock_guard lock(mu);
    return stored.size();
  }
};

class FederationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Node* n : {&a_, &b_, &c_, &d_}) n->Start();
    for (Node* n : {&b_, &c_, &d_}) a_.host->Peerstore().AddAddrs(n->ID(), n->host->Addrs(), p2p::kPermanentAddrTtl);
    auto db = kv::Db::Open(dir_ / "fedqueue.db");
    ASSERT_TRUE(db);
    queue_ = std::move(Queue::New(std::move(*db)).value());
  }
  void TearDown() override {
    if (fed_) fed_->Stop();
    for (Node* n : {&a_, &b_, &c_, &d_}) n->Stop();
  }

  Result<bool> ToPeer(Node& to, const Envelope& env, bool live_only) {
    Result<bool> out = false;
    a_.host->RunBlocking([&]() -> Task<void> {
      p2p::PeerId id = to.ID();
      out = co_await ForwardToPeer(*a_.host, std::move(id), env, true, live_only);
    });
    return out;
  }

  // A federation at A: `hosts` is where presence finds the recipient,
  // `homes` its home nodes (A itself among them when listed).
  void MakeFederation(std::vector<Node*> hosts, std::vector<Node*> homes) {
    for (Node* n : hosts) hosts_.push_back(n->ID());
    for (Node* n : homes) homes_.push_back(n->ID());
    Options o;
    o.host = a_.host.get();
    o.queue = queue_.get();
    o.self_addr = "/ip4/127.0.0.1/tcp/1/p2p/" + a_.ID().ToString();
    o.route_local = [this](const Envelope& e, bool) { return Node::RouteLocal(&a_, e); };
    o.presence = [this](std::string) {
      ++asked_;
      return Found(hosts_);
    };
    o.only_self_known = [this](const std::string&) { return only_self_known_; };
    o.clock = &clock_;
    fed_ = std::make_unique<Federation>(std::move(o));
    fed_->SetHomes(
        [this](std::string) {
          ++asked_;
          return Found(homes_);
        },
        a_.ID());
  }
  static Task<std::vector<p2p::PeerId>> Found(std::vector<p2p::PeerId> peers) { co_return peers; }

  Result<bool> Deliver(const Envelope& env, bool is_request = false) {
    Result<bool> out = false;
    a_.host->RunBlocking([&]() -> Task<void> { out = co_await fed_->Deliver(env, is_request); });
    return out;
  }
  std::vector<Pending> Queued() { return queue_->List().value(); }

  Node a_, b_, c_, d_;
  testing::TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<Queue> queue_;
  std::vector<p2p::PeerId> hosts_, homes_;
  bool only_self_known_ = false;
  std::atomic<int> asked_{0};  // calls of the presence and home finders
  std::unique_ptr<Federation> fed_;
};

TEST(DeliverFrame, WireFormAndTheEndOfTheObject) {
  Envelope e = Env("T", "e1");
  EXPECT_EQ(EncodeDeliverFrame(e, false, false),
            "{\"envelope\":{\"id\":\"e1\",\"from\":\"sender\",\"to\":\"T\",\"payload\":\"YWFh\",\"ts\":7},"
            "\"is_request\":false}\n");
  EXPECT_EQ(EncodeDeliverFrame(e, true, true).substr(73), "\"is_request\":true,\"live_only\":true}\n");

  struct Case {
    std::vector<std::string> chunks;
    FrameEnd::State state;
    size_t end;
  };
  const Case cases[] = {
      {{"{\"a\":1}\n"}, FrameEnd::State::kEnd, 7},
      {{" \r\n{\"a\":\"}{\\\"}\"", ",\"b\":[{}]", "}trailing"}, FrameEnd::State::kEnd, 25},
      {{"{\"a\":\"\\\\", "\"}"}, FrameEnd::State::kEnd, 10},  // an escaped backslash ends no string
      {{"{\"a\":[1,2"}, FrameEnd::State::kMore, 0},
      {{"null"}, FrameEnd::State::kBad, 0},
      {{"[1]"}, FrameEnd::State::kBad, 0},
  };
  for (const auto& c : cases) {
    FrameEnd end;
    FrameEnd::State st = FrameEnd::State::kMore;
    for (const auto& chunk : c.chunks) st = end.Feed(chunk);
    EXPECT_EQ(st, c.state) << c.chunks[0];
    if (st == FrameEnd::State::kEnd) {
      EXPECT_EQ(end.End(), c.end) << c.chunks[0];
    }
  }
}

// The answers of a receiving node: 1 taken, 2 not connected (live only,
// nothing stored), 0 its routing failed, none for a frame over 16 MiB.
TEST_F(FederationTest, ReceiverAnswersAndCounters) {
  PruneForwardStats({});
  {
    std::lock_guard lock(b_.mu);
    b_.connected.insert("online");
  }
  auto stored = ToPeer(b_, Env("offline", "e1"), false);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_TRUE(*stored);
  auto live = ToPeer(b_, Env("online", "e2"), true);
  ASSERT_TRUE(live && *live);
  auto absent = ToPeer(b_, Env("offline", "e3"), true);
  ASSERT_TRUE(absent) << absent.error().Text();
  EXPECT_FALSE(*absent);
  EXPECT_EQ(b_.Stored(), 1u);
  EXPECT_EQ(b_.Live(), 1u);

  b_.failing = true;
  auto failed = ToPeer(b_, Env("offline", "e4"), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "delivery rejected");
  b_.failing = false;

  auto huge = ToPeer(b_, Env("offline", "e5", kMaxFrame), false);
  ASSERT_FALSE(huge);
  EXPECT_EQ(b_.Stored(), 1u);

  auto stats = ForwardStats();
  EXPECT_EQ(stats[b_.ID().ToString()].sent, 3);
  EXPECT_EQ(stats[b_.ID().ToString()].failed, 2);

  // By address: only "delivered" counts as success.
  Status by_addr = Status(Ok());
  const std::string addr = b_.host->Addrs().front().ToString() + "/p2p/" + b_.ID().ToString();
  const Envelope env = Env("offline", "e6");
  a_.host->RunBlocking([&]() -> Task<void> {
    std::string to = addr;
    by_addr = co_await Forward(*a_.host, std::move(to), env, false);
  });
  EXPECT_TRUE(by_addr);
  a_.host->RunBlocking([&]() -> Task<void> {
    std::string to = "/ip4/1.2.3.4";
    by_addr = co_await Forward(*a_.host, std::move(to), env, false);
  });
  ASSERT_FALSE(by_addr);
  EXPECT_EQ(by_addr.error().Text().rfind("addr info: ", 0), 0u) << by_addr.error().Text();
}

// What a receiver will not hold or take is never answered 1: its sender
// keeps the copy.
TEST_F(FederationTest, ReceiverLimitsRefuseWithoutAnAcknowledgement) {
  using limits::Refusal;
  b_.Stop();
  b_.limits.inflight_bytes = 4096;
  b_.limits.inflight_bytes_per_peer = 4096;
  b_.limits.requests_per_hour = 1;
  b_.limits.check = [](const Envelope& e, bool) -> Status {
    if (e.from == "forged") return Error::Msg("from_invalid");
    return Ok();
  };
  b_.Start();
  const uint64_t bytes = limits::RefusedCount(Refusal::kDeliverBytes);
  const uint64_t invalid = limits::RefusedCount(Refusal::kDeliverInvalid);
  const uint64_t rate = limits::RefusedCount(Refusal::kDeliverContactRate);

  auto first = ToPeer(b_, Env("R", "first"), false);  // a request: ToPeer flags it so
  ASSERT_TRUE(first && *first);
  auto again = ToPeer(b_, Env("R", "again"), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "delivery rejected") << "over the pair's hourly cap";

  auto big = ToPeer(b_, Env("S", "big", 4096), false);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Text().starts_with("read ack: ")) << big.error().Text();
  Envelope forged = Env("S", "forged");
  forged.from = "forged";
  auto refused = ToPeer(b_, forged, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("read ack: ")) << refused.error().Text();
  EXPECT_EQ(b_.Stored(), 1u);
  EXPECT_EQ(limits::RefusedCount(Refusal::kDeliverBytes), bytes + 1);
  EXPECT_EQ(limits::RefusedCount(Refusal::kDeliverInvalid), invalid + 1);
  EXPECT_EQ(limits::RefusedCount(Refusal::kDeliverContactRate), rate + 1);

  // Refused bytes went back to the budget; the copies refused for now wait
  // in the sender's queue.
  auto small = ToPeer(b_, Env("S", "small"), false);
  ASSERT_TRUE(small && *small);
  MakeFederation({}, {&b_});
  auto kept = Deliver(Env("R", "again"), true);
  ASSERT_TRUE(kept && *kept);
  auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].envelope.id, "again");
}

TEST_F(FederationTest, LiveHandOverFirstThenEveryHomeWithFailuresQueued) {
  MakeFederation({&b_, &c_}, {&a_, &b_, &d_});
  {
    std::lock_guard lock(c_.mu);
    c_.connected.insert("T");
  }
  auto r = Deliver(Env("T", "live"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(c_.Live(), 1u);
  EXPECT_EQ(a_.Stored() + b_.Stored() + d_.Stored(), 0u) << "no home copies";
  EXPECT_TRUE(Queued().empty());

  // The recipient left C (which C's answer shows, though presence still
  // names it): home copies.
  {
    std::lock_guard lock(c_.mu);
    c_.connected.clear();
  }
  d_.Stop();
  r = Deliver(Env("T", "homes"));
  ASSERT_TRUE(r && *r) << "true even though one home was down";
  EXPECT_EQ(a_.Stored(), 1u);
  EXPECT_EQ(b_.Stored(), 1u);
  auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].target, d_.ID().ToString());
  EXPECT_EQ(queued[0].envelope.id, "homes");
  EXPECT_EQ(queued[0].enqueued_at, clock_.UnixSeconds());
  EXPECT_EQ(c_.Live(), 1u);

  // The home comes back: the next pass stores the copy there, once.
  d_.Start();
  fed_->RunRetry(kMaxQueueAge);
  EXPECT_EQ(d_.Stored(), 1u);
  EXPECT_TRUE(Queued().empty());
  fed_->RunRetry(kMaxQueueAge);
  EXPECT_EQ(d_.Stored(), 1u);

  // A copy longer than a receiver decodes gets no answer: queued.
  hosts_.clear();
  homes_ = {b_.ID()};
  r = Deliver(Env("T", "huge", kMaxFrame));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(b_.Stored(), 1u);
  queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].envelope.id, "huge");
  EXPECT_EQ(queued[0].target, b_.ID().ToString());

  homes_.clear();
  r = Deliver(Env("T", "nowhere"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "no presence, no homes: the caller keeps it";

  // A copy that is neither stored nor queued is no delivery either.
  d_.Stop();
  homes_ = {d_.ID()};
  queue_->Close();
  r = Deliver(Env("T", "unkept"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("queue copy for " + d_.ID().ToString() + ": ", 0), 0u) << r.error().Text();
}

// With nobody but this node to learn of, the envelope is left to the
// caller without asking the finders; a live hint still sends it to the node
// named, and once others are known they are asked again.
TEST_F(FederationTest, AloneNothingIsAskedUnlessAHintNamesANode) {
  MakeFederation({&c_}, {&a_, &b_});
  only_self_known_ = true;
  auto r = Deliver(Env("T", "alone"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "left to the caller";
  EXPECT_EQ(asked_.load(), 0);
  EXPECT_EQ(a_.Stored() + b_.Stored() + c_.Live(), 0u);

  only_self_known_ = false;
  {
    std::lock_guard lock(c_.mu);
    c_.connected.insert("T");
  }
  r = Deliver(Env("T", "found"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(c_.Live(), 1u);
  EXPECT_EQ(asked_.load(), 1);
  only_self_known_ = true;
  r = Deliver(Env("T", "hinted"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(c_.Live(), 2u) << "the hint's node takes it";
  EXPECT_EQ(asked_.load(), 1);
}

// A pass drops what is too old without trying it, stores what its home now
// takes, and a live hand-over settles every copy of that envelope.
TEST_F(FederationTest, RetryPassesPurgeStoreAndSettleLive) {
  MakeFederation({}, {&b_});
  const int64_t now = clock_.UnixSeconds();
  auto put = [&](Node& target, const std::string& id, int64_t at) {
    ASSERT_TRUE(queue_->Put(Pending{target.ID().ToString(), Env("T", id), false, at}));
  };
  put(b_, "old", now - kMaxQueueAge.count() - 1);
  put(b_, "fresh", now - kMaxQueueAge.count());
  put(b_, "twice", now);
  put(d_, "twice", now);
  d_.failing = true;  // d answers 0: its copy stays

  fed_->RunRetry(kMaxQueueAge);
  EXPECT_EQ(b_.Stored(), 2u) << "the expired entry got no attempt";
  auto left = Queued();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].target, d_.ID().ToString());

  {
    std::lock_guard lock(c_.mu);
    c_.connected.insert("T");
  }
  hosts_ = {c_.ID()};
  put(b_, "twice", now);
  fed_->StartRetrier(kRetryInterval, kMaxQueueAge);
  clock_.Advance(kRetryInterval);
  EXPECT_TRUE(kestrune::testing::WaitFor([&] { return Queued().empty(); }, 10s));
  EXPECT_EQ(c_.Live(), 1u) << "one live hand-over for both copies";
  EXPECT_EQ(d_.Stored(), 0u);
}

}  // namespace
}  // namespace kestrune::federation
