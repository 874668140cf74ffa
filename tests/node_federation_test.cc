// Direct messages across three real nodes: B and C start with A as their
// bootstrap peer. Alice writes from A; bob's home is B; carol is connected
// at C.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "lib/json/codec.h"
#include "tests/support/client_records.h"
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

}  // namespace
}  // namespace kestrune::testing
