// Connection lifetimes on a real node: the authentication deadline, two
// connections with one key, and a client that stops reading.
#include <gtest/gtest.h>

#include <set>

#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using Sessions = NodeFixture;

// Under the address sanitizer freed memory waits in quarantine, so the node's
// memory says nothing about its own bounds there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryBoundsHold = false;
#else
constexpr bool kMemoryBoundsHold = true;
#endif
using Clock = std::chrono::steady_clock;

protocol::SendMessage Accepted(const Identity& from, const Identity& to, const std::string& id,
                               std::string payload = "ciphertext", int64_t ts = NowSeconds()) {
  protocol::SendMessage m;
  m.envelope = MakeEnvelope(from, to.key, id, ts, std::move(payload));
  m.accept_receipt = MakeAcceptReceipt(to, from.key, 1);
  return m;
}

TEST_F(Sessions, UnansweredChallengeClosesAfterTenSeconds) {
  WsClient c;
  ASSERT_TRUE(c.Connect(Port()));
  ASSERT_TRUE(c.ReadChallenge());
  const auto start = Clock::now();
  auto msg = c.Read(std::chrono::seconds(15));
  const auto waited = Clock::now() - start;
  EXPECT_FALSE(msg) << "got " << *msg;
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(13));
}

TEST_F(Sessions, NewerConnectionOfAKeyReceives) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = Connect(alice);
  auto older = Connect(bob);
  auto newer = Connect(bob);

  ASSERT_TRUE(a->Send(SendFrame(Accepted(alice, bob, "m1"))));
  ASSERT_EQ(a->Read().value_or(""), R"({"type":"send_ack","payload":{"envelope_id":"m1"}})");
  auto got = ReadEnvelope(*newer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "m1");
  auto stray = older->Read(std::chrono::milliseconds(300));
  EXPECT_FALSE(stray) << *stray;

  // The older session ending must not take the newer one's registration.
  older.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the node see the close
  ASSERT_TRUE(a->Send(SendFrame(Accepted(alice, bob, "m2"))));
  ASSERT_EQ(a->Read().value_or(""), R"({"type":"send_ack","payload":{"envelope_id":"m2"}})");
  got = ReadEnvelope(*newer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "m2");
}

// Bob stops reading while alice keeps sending him large envelopes. The node
// may queue only a bounded amount for him: then it drops his connection and
// keeps the rest, including what was queued for him, in his mailbox, and its
// memory stays flat.
TEST_F(Sessions, ClientThatStopsReadingIsDisconnectedNotBuffered) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = Connect(alice);
  auto b = std::make_unique<WsClient>();
  b->SetReceiveBufferSize(64 << 10);
  ASSERT_TRUE(b->Connect(Port()));
  ASSERT_TRUE(b->Authenticate(bob));

  const int64_t rss_start = AnonRssKiB(Node().Pid());
  ASSERT_GT(rss_start, 0);
  int64_t rss_peak = rss_start;
  constexpr int kCount = 400;
  const std::string payload(256 << 10, 'x');  // 400 x 256 KiB = 100 MiB
  const int64_t base = NowSeconds();
  for (int i = 0; i < kCount; ++i) {
    const std::string id = "big-" + std::to_string(i);
    // Distinct times: the mailbox lists by time.
    ASSERT_TRUE(a->Send(SendFrame(Accepted(alice, bob, id, payload, base + i))));
    ASSERT_EQ(a->Read().value_or(""), R"({"type":"send_ack","payload":{"envelope_id":")" + id + R"("}})");
    rss_peak = std::max(rss_peak, AnonRssKiB(Node().Pid()));
  }
  if (kMemoryBoundsHold) {
    EXPECT_LT(rss_peak - rss_start, 64 << 10) << "RSS from " << rss_start << " KiB to " << rss_peak << " KiB";
  }
  ASSERT_TRUE(Node().WaitForLine("disconnected mid-send, queuing", std::chrono::seconds(1)));

  // What reached bob's socket before the node gave up on him, then the end.
  std::set<std::string> live;
  while (auto msg = b->Read(std::chrono::seconds(5))) {
    auto frame = protocol::DecodeFrame(*msg);
    ASSERT_TRUE(frame && frame->type == "deliver_message");
    live.insert(protocol::DecodePayload<protocol::Envelope>(frame->payload)->id);
  }
  EXPECT_TRUE(b->ClosedByPeer()) << live.size() << " envelopes read before the read timed out";
  EXPECT_LT(live.size(), static_cast<size_t>(kCount / 2));

  // Every envelope arrived exactly once: live before the drop, or from the
  // mailbox afterwards, in order, including those still queued for bob when
  // the node gave up on him.
  // The mailbox (some 90 MiB) is read out a page at a time, so the node's
  // memory stays flat while bob drains it.
  const int64_t rss_before_drain = AnonRssKiB(Node().Pid());
  int64_t rss_drain_peak = rss_before_drain;
  b = Connect(bob);
  std::vector<std::string> stored;
  while (stored.size() < kCount) {
    auto msg = b->Read(std::chrono::seconds(stored.empty() ? 10 : 1));
    rss_drain_peak = std::max(rss_drain_peak, AnonRssKiB(Node().Pid()));
    if (!msg) break;
    auto frame = protocol::DecodeFrame(*msg);
    ASSERT_TRUE(frame && frame->type == "deliver_message");
    stored.push_back(protocol::DecodePayload<protocol::Envelope>(frame->payload)->id);
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kCount; ++i) {
    const std::string id = "big-" + std::to_string(i);
    if (!live.count(id)) expected.push_back(id);
  }
  EXPECT_EQ(stored, expected);
  if (kMemoryBoundsHold) {
    EXPECT_LT(rss_drain_peak - rss_before_drain, 48 << 10)
        << "RSS from " << rss_before_drain << " KiB to " << rss_drain_peak << " KiB";
  }
}

}  // namespace
}  // namespace kestrune::testing
