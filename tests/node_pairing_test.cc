// Device pairing through a real node: two connections that share a session
// identifier relay opaque messages to each other; anyone else is refused.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/base/test_wait.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using Pairing = NodeFixture;

const std::string kId = "00112233445566778899aabbccddeeff";
const std::string kOther = "ffeeddccbbaa99887766554433221100";

std::string Sid(const std::string& id) { return R"({"session_id":")" + id + R"("})"; }
std::string Relay(const std::string& id, const std::string& nonce_b64, const std::string& ct_b64) {
  return fmt::format(R"({{"session_id":"{}","nonce":"{}","ciphertext":"{}"}})", id, nonce_b64, ct_b64);
}
std::string ReasonOf(const FrameReply& r) { return r.type == "ack" ? "ack" : r.Reason(); }

TEST_F(Pairing, MembersRelayToEachOtherAndOnlyThey) {
  const Identity alice = Identity::Generate(), mallory = Identity::Generate();
  auto initiator = Connect(alice);
  auto target = Connect(alice);  // the new device: any key may join
  auto stranger = Connect(mallory);

  const struct {
    const char* name;
    std::string type, payload, reason;
  } refusals[] = {
      {"upper-case id", "pairing_begin", Sid("00112233445566778899AABBCCDDEEFF"), "invalid_session_id"},
      {"31 characters", "pairing_begin", Sid(kId.substr(1)), "invalid_session_id"},
      {"not an object", "pairing_join", "[]", "invalid_payload"},
      {"unknown session", "pairing_relay", Relay(kOther, "AA==", "AA=="), "not_found"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReasonOf(Request(*stranger, c.type, c.payload)), c.reason);
  }

  EXPECT_EQ(ReasonOf(Request(*initiator, "pairing_begin", Sid(kId))), "ack");
  EXPECT_EQ(ReasonOf(Request(*stranger, "pairing_begin", Sid(kId))), "already_exists");
  EXPECT_EQ(ReasonOf(Request(*initiator, "pairing_relay", Relay(kId, "AA==", "AA=="))), "no_target");

  EXPECT_EQ(ReasonOf(Request(*target, "pairing_join", Sid(kId))), "ack");
  auto joined = initiator->Read();
  EXPECT_EQ(joined.value_or(""), R"({"type":"pairing_peer_joined","payload":{"session_id":")" + kId + R"("}})");

  EXPECT_EQ(ReasonOf(Request(*initiator, "pairing_relay", Relay(kId, "bm9uY2U=", "c2VjcmV0"))), "ack");
  EXPECT_EQ(target->Read().value_or(""),
            R"({"type":"pairing_deliver","payload":{"nonce":"bm9uY2U=","ciphertext":"c2VjcmV0"}})");
  EXPECT_EQ(ReasonOf(Request(*target, "pairing_relay", Relay(kId, "AQ==", "Ag=="))), "ack");
  EXPECT_EQ(initiator->Read().value_or(""),
            R"({"type":"pairing_deliver","payload":{"nonce":"AQ==","ciphertext":"Ag=="}})");

  // A third connection can neither relay nor cancel; the session goes on.
  EXPECT_EQ(ReasonOf(Request(*stranger, "pairing_relay", Relay(kId, "AA==", "AA=="))), "not_member");
  ASSERT_TRUE(stranger->Send(R"({"type":"pairing_cancel","payload":)" + Sid(kId) + "}"));
  EXPECT_EQ(ReasonOf(Request(*stranger, "pairing_relay", Relay(kId, "AA==", "AA=="))), "not_member");
  EXPECT_EQ(ReasonOf(Request(*initiator, "pairing_relay", Relay(kId, "AA==", "AA=="))), "ack");
  EXPECT_TRUE(target->Read());

  // The initiator cancels: the target hears of it, the initiator hears
  // nothing (its next frame is the answer to its next request).
  ASSERT_TRUE(initiator->Send(R"({"type":"pairing_cancel","payload":)" + Sid(kId) + "}"));
  EXPECT_EQ(target->Read().value_or(""),
            R"({"type":"error","payload":{"message":"peer_cancelled","reason":"peer_cancelled"}})");
  EXPECT_EQ(ReasonOf(Request(*initiator, "pairing_relay", Relay(kId, "AA==", "AA=="))), "not_found");
}

TEST_F(Pairing, SessionsEndWithTheirConnections) {
  const Identity alice = Identity::Generate();
  auto initiator = Connect(alice);
  auto target = Connect(alice);
  EXPECT_EQ(ReasonOf(Request(*initiator, "pairing_begin", Sid(kId))), "ack");
  EXPECT_EQ(ReasonOf(Request(*target, "pairing_join", Sid(kId))), "ack");
  ASSERT_TRUE(initiator->Read());  // pairing_peer_joined
  // The target goes: the initiator's next relay finds no peer and ends it.
  // (Relays the node takes before it sees the close are acknowledged.)
  target.reset();
  EXPECT_TRUE(WaitFor(
      [&] { return ReasonOf(Request(*initiator, "pairing_relay", Relay(kId, "AA==", "AA=="))) == "peer_gone"; }));
  EXPECT_EQ(ReasonOf(Request(*initiator, "pairing_relay", Relay(kId, "AA==", "AA=="))), "not_found");

  // The initiator goes: its sessions go with it.
  EXPECT_EQ(ReasonOf(Request(*initiator, "pairing_begin", Sid(kOther))), "ack");
  auto outsider = Connect(alice);
  EXPECT_EQ(ReasonOf(Request(*outsider, "pairing_relay", Relay(kOther, "AA==", "AA=="))), "not_member");
  initiator.reset();
  EXPECT_TRUE(WaitFor(
      [&] { return ReasonOf(Request(*outsider, "pairing_relay", Relay(kOther, "AA==", "AA=="))) == "not_found"; }));
}

// Guessing identifiers from one host: five attempts a minute, however many
// connections it opens for them.
TEST_F(Pairing, SixthJoinAttemptFromOneHostWithinAMinuteIsRateLimited) {
  auto c = Connect(Identity::Generate());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ReasonOf(Request(*c, "pairing_join", Sid(kId))), "not_found") << i;
  auto owner = Connect(Identity::Generate());
  EXPECT_EQ(ReasonOf(Request(*owner, "pairing_begin", Sid(kId))), "ack");
  EXPECT_EQ(ReasonOf(Request(*c, "pairing_join", Sid(kId))), "rate_limited");
  for (int i = 0; i < 3; ++i) {
    auto again = Connect(Identity::Generate());
    EXPECT_EQ(ReasonOf(Request(*again, "pairing_join", Sid(kId))), "rate_limited") << i;
  }
  // The host is refused joins only.
  EXPECT_EQ(ReasonOf(Request(*c, "pairing_begin", Sid(kOther))), "ack");
}

// One key cannot hoard sessions: sixteen open at once, across all its
// connections; they end with the connection that opened them.
TEST_F(Pairing, AKeyHoldsAtMostSixteenOpenSessions) {
  const Identity alice = Identity::Generate();
  auto first = Connect(alice);
  auto second = Connect(alice);
  auto id = [](int i) { return fmt::format("{:032x}", i); };
  for (int i = 0; i < 200; ++i) {
    auto& conn = i % 2 ? *second : *first;
    EXPECT_EQ(ReasonOf(Request(conn, "pairing_begin", Sid(id(i)))), i < 16 ? "ack" : "too_many_sessions") << i;
  }
  // Someone else is served meanwhile.
  auto bob = Connect(Identity::Generate());
  EXPECT_EQ(ReasonOf(Request(*bob, "pairing_begin", Sid(kOther))), "ack");
  EXPECT_EQ(ReasonOf(Request(*bob, "pairing_join", Sid(id(1)))), "ack");
  EXPECT_TRUE(second->Read());  // pairing_peer_joined

  // The first connection's eight end with it, and make room.
  first.reset();
  EXPECT_TRUE(WaitFor([&] { return ReasonOf(Request(*second, "pairing_begin", Sid(id(1000)))) == "ack"; }));
  for (int i = 1001; i < 1008; ++i) EXPECT_EQ(ReasonOf(Request(*second, "pairing_begin", Sid(id(i)))), "ack") << i;
  EXPECT_EQ(ReasonOf(Request(*second, "pairing_begin", Sid(id(1008)))), "too_many_sessions");
  EXPECT_EQ(ReasonOf(Request(*second, "pairing_relay", Relay(id(1), "AA==", "AA=="))), "ack");
}

}  // namespace
}  // namespace kestrune::testing
