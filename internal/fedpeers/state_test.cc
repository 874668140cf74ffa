/*
 * Checks the record transitions, the back-off and the JSON form of an announce, with plain values
 * and no manager, store or clock. Most cases build a record with Stored, apply one event at kNow
 * and compare the whole result, so a field changed by mistake fails the test as surely as a wrong
 * state.
 */
#include "internal/fedpeers/state.h"

#include <gtest/gtest.h>

namespace kestrune::fedpeers {
namespace {

// Two distinct times show whether a result kept the stored time or took that of the event.
constexpr int64_t kThen = 1000, kNow = 5000;

// Fills every field with a non-default value, so that a lost one shows; last_seen is 999. The
// initialisers follow the declaration order of Neighbor.
Neighbor Stored(std::string direction, std::string state = "pending") {
  return Neighbor{"P",
                  {"/ip4/10.0.0.1/tcp/1/p2p/P"},
                  "old label",
                  std::move(direction),
                  std::move(state),
                  kThen,
                  kThen - 1,
                  "dial failed"};
}

// Every row of the transition table: direction and state after, and the
// fields each event touches or keeps.
TEST(NeighborState, OperatorAdd) {
  const std::string addr = "/ip4/10.0.0.2/tcp/2/p2p/P";
  Neighbor n = AfterAdd(std::nullopt, "P", addr, "lab", kNow);
  EXPECT_EQ(n, (Neighbor{"P", {addr}, "lab", "out", "pending", kNow, 0, ""}));

  // The empty label keeps "old label", the old error is cleared, and last_seen stays because
  // adding is no sign of life from the peer.
  n = AfterAdd(Stored("out", "error"), "P", addr, "", kNow);
  EXPECT_EQ(n, (Neighbor{"P", {addr}, "old label", "out", "pending", kThen, kThen - 1, ""}));
  // The stored state does not matter here: both directions start as "incoming" and end "active".
  for (const char* dir : {"in", "both"}) {
    n = AfterAdd(Stored(dir, "incoming"), "P", addr, "new", kNow);
    EXPECT_EQ(n, (Neighbor{"P", {addr}, "new", "both", "active", kThen, kThen - 1, ""})) << dir;
  }
}

TEST(NeighborState, Announces) {
  // The ID inside the message differs from the "P" passed in, which is the one the record must
  // carry.
  const PeerAnnounce want{"ignored", {"/ip4/10.0.0.3/tcp/3/p2p/P"}, "their label", true};
  auto n = AfterAnnounce(std::nullopt, "P", want, kNow);
  EXPECT_EQ(n, (Neighbor{"P", want.addrs, "their label", "in", "incoming", kNow, kNow, ""}));
  // The label of an announce counts only for a new record; here "old label" wins over "their
  // label".
  n = AfterAnnounce(Stored("in", "error"), "P", want, kNow);
  EXPECT_EQ(n, (Neighbor{"P", want.addrs, "old label", "in", "incoming", kThen, kNow, ""}));
  for (const char* dir : {"out", "both"}) {
    n = AfterAnnounce(Stored(dir), "P", want, kNow);
    EXPECT_EQ(n, (Neighbor{"P", want.addrs, "old label", "both", "active", kThen, kNow, ""})) << dir;
  }
  // No addresses announced: the stored ones stay.
  n = AfterAnnounce(Stored("out"), "P", PeerAnnounce{"P", {}, "", true}, kNow);
  EXPECT_EQ(n->addrs, Stored("out").addrs);

  const PeerAnnounce withdraw{"P", {}, "", false};
  EXPECT_EQ(AfterAnnounce(std::nullopt, "P", withdraw, kNow), std::nullopt);
  EXPECT_EQ(AfterAnnounce(Stored("in"), "P", withdraw, kNow), std::nullopt);
  // A withdrawal still counts as hearing from the peer, so last_seen moves to kNow, while "dial
  // failed" stays.
  for (const char* dir : {"out", "both"}) {
    n = AfterAnnounce(Stored(dir, "active"), "P", withdraw, kNow);
    EXPECT_EQ(n, (Neighbor{"P", Stored(dir).addrs, "old label", "out", "pending", kThen, kNow, "dial failed"})) << dir;
  }
}

TEST(NeighborState, FailuresAndBackOff) {
  EXPECT_EQ(AfterFailure(std::nullopt, "x"), std::nullopt);
  auto n = AfterFailure(Stored("both", "active"), "open stream: timeout");
  EXPECT_EQ(
      n, (Neighbor{"P", Stored("both").addrs, "old label", "both", "error", kThen, kThen - 1, "open stream: timeout"}));
  // Indexed by the number of failures: index 0 is 1 second, and from index 5 on the wait stays at
  // 30.
  const int64_t want[] = {1, 2, 4, 8, 16, 30, 30};
  for (int attempts = 0; attempts < 7; ++attempts) EXPECT_EQ(NextAttempt(attempts).count(), want[attempts]);
}

TEST(NeighborState, AnnounceWireForm) {
  // The empty label is left out of the text, while "want" is written.
  EXPECT_EQ(json::Encode(PeerAnnounce{"12D3", {"/ip4/1.2.3.4/tcp/5/p2p/12D3"}, "", true}),
            R"({"peerID":"12D3","addrs":["/ip4/1.2.3.4/tcp/5/p2p/12D3"],"want":true})");
  // Field names match whatever their case, an unknown field is ignored, and the missing "addrs" is
  // no error.
  auto a = json::Decode<PeerAnnounce>(R"({"PEERID":"x","want":false,"label":"l","extra":1})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->peer_id, "x");
  EXPECT_EQ(a->label, "l");
  EXPECT_FALSE(a->want);
}

}  // namespace
}  // namespace kestrune::fedpeers
