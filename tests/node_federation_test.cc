// Direct messages across real nodes: B and C start with A as their
// bootstrap peer. Alice writes from A; bob's home is B; carol is connected
// at C. Then what a node refuses to hold for other nodes.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "lib/json/codec.h"
#include "lib/kad/message.h"
#include "lib/p2p/host.h"
#include "tests/support/client_records.h"
#include "tests/support/http_client.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// The directory record costs a proof of work: solved once.
struct Users {
  Identity alice = Identity::Generate();
  Identity bob = Identity::Generate();
  Identity carol = Identity::Generate();
  protocol::UserRecord bob_record = MakeUserRecord("bob", bob, NowSeconds());
};

class Federation : public ThreeNodes {
 protected:
  static Users& U() {
    static Users u;
    return u;
  }

  // Bob registers at B, which makes B his home, and leaves.
  void RegisterBobAtB() {
    auto bob = b_->Connect(U().bob);
    ASSERT_EQ(Request(*bob, "register_user", json::Encode(U().bob_record)).type, "ack");
    // The home announcement goes out in the background.
    std::this_thread::sleep_for(1s);
  }

  // Alice sends `id` to `to` from A, with the recipient's consent.
  static void Send(WsClient& alice, const Identity& to, const std::string& id) {
    protocol::SendMessage msg;
    msg.envelope = MakeEnvelope(U().alice, to.key, id, NowSeconds());
    msg.accept_receipt = MakeAcceptReceipt(to, U().alice.key, 1);
    ASSERT_TRUE(alice.Send(SendFrame(msg)));
    ASSERT_EQ(alice.Read(30s), R"({"type":"send_ack","payload":{"envelope_id":")" + id + R"("}})");
  }

  // A client that waited in vain is spent: this is its last read.
  static void ExpectNothing(WsClient& c) {
    auto msg = c.Read(500ms);
    EXPECT_FALSE(msg) << *msg;
  }
};

TEST_F(Federation, OfflineRecipientGetsItAtHisHomeAndTheSenderHearsOfIt) {
  Users& u = U();
  RegisterBobAtB();
  auto alice = a_.Connect(u.alice);
  std::this_thread::sleep_for(1s);  // alice's presence at A goes out too
  Send(*alice, u.bob, "to-home");

  auto bob = b_->Connect(u.bob);
  auto got = ReadEnvelope(*bob);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "to-home");
  EXPECT_EQ(got->from, u.alice.key);
  ASSERT_TRUE(bob->Send(R"({"type":"envelope_ack","payload":{"envelope_id":"to-home","from":")" + u.alice.key +
                        R"("}})"));
  auto note = ReadEnvelope(*alice, 15s);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, "delivered_notify");
  EXPECT_EQ(note->from, u.bob.key);

  // A kept no copy of its own.
  auto bob_at_a = a_.Connect(u.bob);
  ExpectNothing(*bob_at_a);
}

TEST_F(Federation, ConnectedRecipientGetsALiveHandOverWithNothingStored) {
  Users& u = U();
  auto carol = c_->Connect(u.carol);
  std::this_thread::sleep_for(1s);  // C announces that carol is here
  auto alice = a_.Connect(u.alice);
  Send(*alice, u.carol, "live");
  auto got = ReadEnvelope(*carol);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "live");

  carol->Close();
  for (TestNode* n : {&a_, c_.get()}) {
    auto again = n->Connect(u.carol);
    ExpectNothing(*again);
  }
}

// B is down when alice sends, and A is killed right after the send_ack: the
// copy waits in A's durable queue and reaches B once both are back, once.
TEST_F(Federation, CopyForADownHomeSurvivesTheSenderAndArrivesOnce) {
  Users& u = U();
  RegisterBobAtB();
  b_->Kill();
  {
    auto alice = a_.Connect(u.alice);
    Send(*alice, u.bob, "queued");
  }
  a_.Kill();
  a_.Start();
  b_->Start();

  // The retrier runs every 30 seconds.
  std::optional<protocol::Envelope> got;
  const auto deadline = std::chrono::steady_clock::now() + 75s;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    auto bob = b_->Connect(u.bob);
    auto msg = bob->Read(3s);
    if (!msg) continue;
    got = protocol::DecodePayload<protocol::Envelope>(protocol::DecodeFrame(*msg)->payload).value();
    ASSERT_TRUE(bob->Send(R"({"type":"envelope_ack","payload":{"envelope_id":"queued"}})"));
    ExpectNothing(*bob);
  }
  ASSERT_TRUE(got) << "the queued copy never reached bob's home";
  EXPECT_EQ(got->id, "queued");
  std::this_thread::sleep_for(500ms);
  auto bob = b_->Connect(u.bob);
  ExpectNothing(*bob);
}

// A node's limits on what other nodes make it hold, from the other side: A
// keeps 400 provider records for others (a quarter for any one node) and
// takes two first-contact requests per node and recipient an hour; B joins
// through A; `raw_` is a bare libp2p host of our own that speaks kad and the
// deliver stream by hand.
class PeerLimits : public ::testing::Test {
 protected:
  static constexpr char kToken[] = "limits-token-for-tests";

  void SetUp() override {
    a_.Start();
    b_ = std::make_unique<TestNode>(std::vector<std::string>{"-bootstrap-peer", a_.PeerAddr()});
    b_->Start();
    p2p::HostConfig hc;
    hc.threads = 1;
    auto host = p2p::Host::Create(std::move(hc));
    ASSERT_TRUE(host) << host.error().Text();
    raw_ = std::move(*host);
    auto addr = p2p::AddrInfo::FromP2pAddr(p2p::Multiaddr::Parse(a_.PeerAddr()).value());
    ASSERT_TRUE(addr);
    a_id_ = addr->id;
    Status connected = Status(Error::Msg("not run"));
    raw_->RunBlocking([&]() -> p2p::Task<void> {
      p2p::AddrInfo info = *addr;
      connected = co_await raw_->Connect(std::move(info), 5s);
    });
    ASSERT_TRUE(connected) << connected.error().Text();
  }
  void TearDown() override {
    if (raw_) (void)raw_->Close();
    if (!HasFailure()) return;
    a_.DumpLog("A");
    if (b_) b_->DumpLog("B");
  }

  // Writes `bytes` on a new stream of `protocol` to A, half-closes, and
  // reads to the end: what A wrote, or "reset" when A refused the stream.
  std::string Exchange(const std::string& protocol, const std::string& bytes) {
    std::string out;
    raw_->RunBlocking([&]() -> p2p::Task<void> {
      std::vector<std::string> protos{protocol};
      p2p::PeerId to = a_id_;
      auto s = co_await raw_->NewStream(std::move(to), std::move(protos), 5s);
      if (!s) {
        out = "open failed: " + s.error().Text();
        co_return;
      }
      s->SetDeadline(15s);
      Status written = co_await s->Write(AsBytes(bytes));
      Status closed = written;
      if (written) closed = co_await s->CloseWrite();
      auto answer = co_await s->ReadAll(1 << 10);
      if (!closed || !answer) {
        out = "reset";
        co_return;
      }
      out = std::string(AsText(*answer));
    });
    return out;
  }

  // Announces the raw host as a provider of `n` keys, each on a stream of
  // its own; returns how many A kept (the others' streams were reset).
  int Flood(int n) {
    int kept = 0;
    for (int i = 0; i < n; ++i) {
      kad::Message add;
      add.type = kad::MessageType::kAddProvider;
      const std::string key = "/flood/" + std::to_string(i);
      add.key = Bytes(key.begin(), key.end());
      add.provider_peers.push_back(kad::PeerInfo{raw_->ID().Raw(), {}, kad::ConnectionType::kConnected});
      const Bytes framed = kad::EncodeFramed(add);
      const std::string answer = Exchange("/kestrune/kad/1.0.0", std::string(AsText(framed)));
      EXPECT_TRUE(answer.empty() || answer == "reset") << answer;
      if (answer.empty()) ++kept;
    }
    return kept;
  }

  static std::string Frame(const protocol::Envelope& env, bool is_request) {
    return "{\"envelope\":" + json::Encode(env) + ",\"is_request\":" + (is_request ? "true" : "false") + "}\n";
  }

  // The refusals A counted for `limit`.
  double Refused(const std::string& limit) {
    const HttpReply r = HttpBearer(a_.AdminPort(), kToken, "GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    const std::string head = "kestrune_limit_refusals_total{limit=\"" + limit + "\"} ";
    const size_t at = r.body.find(head);
    if (at == std::string::npos) return -1;
    return std::stod(r.body.substr(at + head.size()));
  }

  TestNode a_{{"-dht-max-providers", "400", "-deliver-requests-per-hour", "2"}, kToken};
  std::unique_ptr<TestNode> b_;
  std::unique_ptr<p2p::Host> raw_;
  p2p::PeerId a_id_;
};

// One node announcing itself for key after key fills its quarter of A's
// provider store and no more; A's own users are still announced and found.
TEST_F(PeerLimits, AProviderFloodStopsAtItsShareAndPresenceStillResolves) {
  EXPECT_EQ(Flood(450), 100);
  EXPECT_EQ(Refused("dht_providers_per_peer"), 350);

  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto at_a = a_.Connect(alice);
  auto at_b = b_->Connect(bob);
  // Alice's presence goes out in the background: bob writes until a
  // message reaches her live (those before it wait in B's mailbox).
  std::optional<std::string> got;
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; !got && std::chrono::steady_clock::now() < deadline; ++i) {
    last = "live-" + std::to_string(i);
    protocol::SendMessage msg;
    msg.envelope = MakeEnvelope(bob, alice.key, last, NowSeconds());
    msg.accept_receipt = MakeAcceptReceipt(alice, bob.key, 1);
    ASSERT_TRUE(at_b->Send(SendFrame(msg)));
    ASSERT_EQ(at_b->Read(30s), R"({"type":"send_ack","payload":{"envelope_id":")" + last + R"("}})");
    if (auto frame = at_a->Read(1s)) {
      got = protocol::DecodePayload<protocol::Envelope>(protocol::DecodeFrame(*frame)->payload).value().id;
    }
  }
  ASSERT_TRUE(got) << "bob never found alice at A";
  EXPECT_EQ(*got, last);
}

// Frames an honest node never sends are refused unanswered; requests over
// the hourly cap are answered "not taken" (the sender keeps them); what was
// answered "delivered" is in the mailboxes, and nothing else.
TEST_F(PeerLimits, DeliverFramesNoNodeWouldSendAreRefused) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate(), carol = Identity::Generate();
  auto env = [](const Identity& from, const std::string& to, std::string id, std::string payload = "ciphertext") {
    return MakeEnvelope(from, to, std::move(id), NowSeconds(), std::move(payload));
  };
  protocol::Envelope forged = env(alice, bob.key, "forged");
  forged.from = "alice";
  const std::string taken(1, '\x01'), not_taken(1, '\x00');
  const struct {
    const char* name;
    std::string frame;
    std::string want;
  } cases[] = {
      {"a message", Frame(env(alice, bob.key, "ok"), false), taken},
      {"a sender that is no key", Frame(forged, false), "reset"},
      {"a message to oneself", Frame(env(alice, alice.key, "self"), false), "reset"},
      {"a frame over 16 MiB", Frame(env(alice, bob.key, "huge", std::string(13 << 20, 'x')), false), "reset"},
      {"a request", Frame(env(alice, carol.key, "r1"), true), taken},
      {"another request", Frame(env(alice, carol.key, "r2"), true), taken},
      {"a third request within the hour", Frame(env(alice, carol.key, "r3"), true), not_taken},
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange("/kestrune/deliver/1.0.0", c.frame), c.want) << c.name;
  EXPECT_EQ(Refused("deliver_invalid"), 3);
  EXPECT_EQ(Refused("deliver_contact_rate"), 1);
  EXPECT_EQ(Refused("deliver_bytes"), 0);

  for (const auto& [who, ids] : {std::pair{&bob, std::vector<std::string>{"ok"}},
                                 std::pair{&carol, std::vector<std::string>{"r1", "r2"}}}) {
    auto c = a_.Connect(*who);
    for (const auto& id : ids) {
      auto got = ReadEnvelope(*c);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->id, id);
    }
    EXPECT_FALSE(c->Read(500ms)) << "only what was answered 1";
  }
}

}  // namespace
}  // namespace kestrune::testing
