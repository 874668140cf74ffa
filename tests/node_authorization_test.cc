// First-contact authorization through a real node: every kind of
// authorization is accepted, every refusal reaches the client as its reason,
// replays are refused, and the home mailbox caps first-contact requests.
#include <sodium.h>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "internal/crypto/canonical.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "lib/base/encoding.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using protocol::SendMessage;

std::string Ack(const std::string& id) { return R"({"type":"send_ack","payload":{"envelope_id":")" + id + R"("}})"; }

int LeadingZeroBits(const protocol::PowToken& t) {
  const Bytes input = crypto::PowInput(t.from, t.to, t.ts, *t.nonce);
  uint8_t digest[32];
  crypto_hash_sha256(digest, input.data(), input.size());
  int zeros = 0;
  for (uint8_t b : digest) {
    if (b != 0) return zeros + __builtin_clz(b) - 24;
    zeros += 8;
  }
  return zeros;
}

// A genuine proof of work one bit short of what the node requires.
protocol::PowToken PowWith17Bits(const std::string& from, const std::string& to, int64_t ts) {
  for (;;) {
    auto t = SolvePow(from, to, ts, 17);
    if (LeadingZeroBits(t) == 17) return t;
  }
}

class Authorization : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    if (HasFatalFailure()) return;
    a = Connect(alice);
    b = Connect(bob);
  }

  // Sends and returns the node's reply.
  std::string Request(WsClient& c, const std::string& frame) {
    EXPECT_TRUE(c.Send(frame));
    return c.Read().value_or("<no reply>");
  }
  std::string Send(WsClient& c, const SendMessage& msg) { return Request(c, SendFrame(msg)); }

  SendMessage Msg(const Identity& from, const Identity& to, const std::string& id) {
    SendMessage m;
    m.envelope = MakeEnvelope(from, to.key, id, NowSeconds());
    return m;
  }

  // `owner` publishes an invite and `claimer` claims it; the node's receipt.
  protocol::ClaimReceipt ClaimInvite(WsClient& owner_conn, const Identity& owner, WsClient& claimer_conn,
                                     const Identity& claimer) {
    protocol::PublishInviteRequest pub{MakeInvite(owner, NowSeconds() + 3600)};
    EXPECT_EQ(Request(owner_conn, protocol::EncodeFrame("publish_invite", pub)), R"({"type":"invite_published"})");
    protocol::ClaimInviteRequest claim{pub.descriptor.invite_id, claimer.key};
    const std::string reply = Request(claimer_conn, protocol::EncodeFrame("claim_invite", claim));
    auto frame = protocol::DecodeFrame(reply);
    if (!frame || frame->type != "invite_claimed") {
      ADD_FAILURE() << reply;
      return {};
    }
    auto receipt = protocol::DecodePayload<protocol::ClaimReceipt>(frame->payload);
    EXPECT_TRUE(receipt) << reply;
    return receipt ? *receipt : protocol::ClaimReceipt{};
  }

  // Nothing more reaches `c` within a short wait. Ends the client's use:
  // a read abandoned on timeout leaves the connection unusable.
  static void ExpectSilence(WsClient& c) {
    auto extra = c.Read(std::chrono::milliseconds(300));
    EXPECT_FALSE(extra) << *extra;
  }

  const Identity alice = Identity::Generate(), bob = Identity::Generate(), carol = Identity::Generate();
  std::unique_ptr<WsClient> a, b;
};

TEST_F(Authorization, EachKindDeliversLive) {
  const int64_t now = NowSeconds();
  std::vector<std::pair<std::string, SendMessage>> sends;
  {
    auto m = Msg(alice, bob, "by-pow");
    m.pow = SolvePow(alice.key, bob.key, now);
    sends.emplace_back("pow", m);
  }
  {
    auto m = Msg(alice, bob, "by-receipt");
    m.accept_receipt = MakeAcceptReceipt(bob, alice.key, now);
    sends.emplace_back("accept receipt", m);
  }
  {
    auto m = Msg(alice, bob, "by-claim");
    m.invite_claim = ClaimInvite(*b, bob, *a, alice);
    sends.emplace_back("invite claim", m);
  }
  {
    auto m = Msg(alice, bob, "by-qr");
    m.qr_invite = MakeQrToken(bob, RandomId(8), now + 600);
    sends.emplace_back("qr token", m);
  }
  for (const auto& [kind, msg] : sends) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(Send(*a, msg), Ack(msg.envelope.id));
    auto got = ReadEnvelope(*b);
    ASSERT_TRUE(got);
    EXPECT_EQ(protocol::EncodeFrame("deliver_message", *got), protocol::EncodeFrame("deliver_message", msg.envelope));
  }
}

TEST_F(Authorization, RefusalsReachTheSenderAndRouteNothing) {
  const int64_t now = NowSeconds();
  auto c = Connect(carol);

  // Tokens consumed once by accepted sends; presenting them again is a replay.
  const auto pow = SolvePow(alice.key, bob.key, now);
  const auto claim = ClaimInvite(*b, bob, *a, alice);
  const auto qr = MakeQrToken(bob, RandomId(8), now + 600);
  {
    auto m = Msg(alice, bob, "first-pow");
    m.pow = pow;
    ASSERT_EQ(Send(*a, m), Ack("first-pow"));
    m = Msg(alice, bob, "first-claim");
    m.invite_claim = claim;
    ASSERT_EQ(Send(*a, m), Ack("first-claim"));
    m = Msg(alice, bob, "first-qr");
    m.qr_invite = qr;
    ASSERT_EQ(Send(*a, m), Ack("first-qr"));
    for (const char* id : {"first-pow", "first-claim", "first-qr"}) {
      auto got = ReadEnvelope(*b);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->id, id);
    }
  }

  const auto receipt = MakeAcceptReceipt(bob, alice.key, now);
  const Identity other_node = Identity::Generate();
  struct Case {
    std::string reason;
    std::function<void(SendMessage&)> edit;  // applied to a message alice -> bob
  };
  const std::vector<Case> cases = {
      {"from_mismatch",
       [&](SendMessage& m) {
         // Claims to come from bob, addressed to alice herself.
         m.envelope = MakeEnvelope(bob, alice.key, "x", now);
         m.accept_receipt = MakeAcceptReceipt(alice, bob.key, now);
       }},
      {"self_message",
       [&](SendMessage& m) {
         m.envelope.to = alice.key;
         m.accept_receipt = MakeAcceptReceipt(alice, alice.key, now);
       }},
      {"missing_authorization", [&](SendMessage&) {}},
      {"multiple_authorizations",
       [&](SendMessage& m) {
         m.accept_receipt = receipt;
         m.qr_invite = MakeQrToken(bob, RandomId(8), now + 600);
       }},
      {"pow_binding", [&](SendMessage& m) { m.pow = SolvePow(alice.key, carol.key, now, 1); }},
      {"pow_binding",
       [&](SendMessage& m) {
         m.pow = pow;
         m.pow->nonce->resize(15);
       }},
      // Staleness is decided before the work is counted.
      {"pow_stale", [&](SendMessage& m) { m.pow = SolvePow(alice.key, bob.key, now - 3700, 0); }},
      {"pow_insufficient", [&](SendMessage& m) { m.pow = PowWith17Bits(alice.key, bob.key, now); }},
      {"pow_replay",
       [&](SendMessage& m) {
         m.pow = pow;
         m.envelope.payload = Bytes{1, 2, 3};  // another envelope, same work
       }},
      {"receipt_binding", [&](SendMessage& m) { m.accept_receipt = MakeAcceptReceipt(carol, alice.key, now); }},
      {"receipt_invalid",
       [&](SendMessage& m) {
         m.accept_receipt = receipt;
         m.accept_receipt->issued_at += 1;  // no longer what bob signed
       }},
      {"claim_binding",
       [&](SendMessage& m) {
         m.envelope.to = carol.key;
         m.invite_claim = claim;
       }},
      {"claim_invalid",
       [&](SendMessage& m) {
         // A well-formed receipt, but signed by a key that is not this node's.
         m.invite_claim = claim;
         const Bytes input = crypto::ClaimInput(claim.invite_id, claim.owner, claim.claimer, claim.claimed_at);
         const std::string sig = other_node.Sign(AsText(input));
         m.invite_claim->node_sig = Bytes(sig.begin(), sig.end());
       }},
      {"claim_invalid",
       [&](SendMessage& m) {
         m.invite_claim = claim;
         m.invite_claim->claimed_at -= 1;
       }},
      {"claim_already_consumed", [&](SendMessage& m) { m.invite_claim = claim; }},
      {"qr_binding",
       [&](SendMessage& m) {
         m.envelope.to = carol.key;
         m.qr_invite = qr;
       }},
      {"qr_invalid",
       [&](SendMessage& m) {
         m.qr_invite = qr;
         m.qr_invite->expiry += 1;
       }},
      {"qr_invalid",
       [&](SendMessage& m) {
         // Carol forges a token in bob's name.
         m.qr_invite = MakeQrToken(carol, RandomId(8), now + 600);
         m.qr_invite->owner = bob.key;
       }},
      {"qr_invalid",
       [&](SendMessage& m) {
         m.qr_invite = qr;
         m.qr_invite->tid = RandomId(9);
       }},
      // Expiring this very second: the node's clock cannot be earlier.
      {"qr_expired", [&](SendMessage& m) { m.qr_invite = MakeQrToken(bob, RandomId(8), now); }},
      {"qr_already_consumed", [&](SendMessage& m) { m.qr_invite = qr; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    SendMessage m = Msg(alice, bob, "refused-" + std::to_string(n++));
    c.edit(m);
    // Each refusal leaves the session serving the next request.
    EXPECT_EQ(Send(*a, m), ReasonError(c.reason));
  }

  // A QR token binds the sender only through the replay memory: another
  // sender may use it once too.
  auto m = Msg(carol, bob, "carol-qr");
  m.qr_invite = qr;
  EXPECT_EQ(Send(*c, m), Ack("carol-qr"));
  EXPECT_EQ(Send(*c, m), ReasonError("qr_already_consumed"));
  // The first thing bob receives since the refusals: none was routed.
  auto got = ReadEnvelope(*b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "carol-qr");
  ExpectSilence(*b);
}

TEST_F(Authorization, RevocationGatesAcceptReceipts) {
  const auto receipt = MakeAcceptReceipt(bob, alice.key, 1);
  auto send = [&](const std::string& id) {
    auto m = Msg(alice, bob, id);
    m.accept_receipt = receipt;
    return Send(*a, m);
  };
  auto delivered = [&](const std::string& id) {
    auto got = ReadEnvelope(*b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, id);
  };
  // A receipt is not consumed by use.
  for (const char* id : {"before-1", "before-2"}) {
    EXPECT_EQ(send(id), Ack(id));
    delivered(id);
  }

  EXPECT_EQ(Request(*b, protocol::EncodeFrame("publish_revocation", MakeRevocation(bob, alice.key))),
            R"({"type":"revocation_ack"})");
  EXPECT_EQ(send("revoked"), ReasonError("receipt_revoked"));

  protocol::UnpublishRevocationRequest lift{bob.key, alice.key};
  EXPECT_EQ(Request(*b, protocol::EncodeFrame("unpublish_revocation", lift)), R"({"type":"unrevocation_ack"})");
  EXPECT_EQ(send("after"), Ack("after"));
  delivered("after");
  ExpectSilence(*b);
}

// Requests (first contacts) are capped per recipient, oldest first; contact
// envelopes are neither capped nor counted, and come before requests.
TEST_F(Authorization, MailboxKeepsTheNewestHundredRequests) {
  const Identity dave = Identity::Generate();  // never connected while these arrive
  const int64_t base = NowSeconds() - 1000;
  for (int i = 0; i <= 100; ++i) {
    SendMessage m;
    m.envelope = MakeEnvelope(alice, dave.key, "req-" + std::to_string(i), base + i);
    m.qr_invite = MakeQrToken(dave, RandomId(8), NowSeconds() + 600);
    ASSERT_EQ(Send(*a, m), Ack(m.envelope.id));
  }
  for (int i = 0; i < 3; ++i) {
    SendMessage m;
    m.envelope = MakeEnvelope(alice, dave.key, "contact-" + std::to_string(i), base + 500 + i);
    m.accept_receipt = MakeAcceptReceipt(dave, alice.key, 1);
    ASSERT_EQ(Send(*a, m), Ack(m.envelope.id));
  }

  auto d = Connect(dave);
  std::vector<std::string> expected = {"contact-0", "contact-1", "contact-2"};
  for (int i = 1; i <= 100; ++i) expected.push_back("req-" + std::to_string(i));
  std::vector<std::string> got;
  for (size_t i = 0; i < expected.size(); ++i) {
    auto env = ReadEnvelope(*d);
    if (!env) break;
    got.push_back(env->id);
  }
  EXPECT_EQ(got, expected);
  ExpectSilence(*d);
}

}  // namespace
}  // namespace kestrune::testing
