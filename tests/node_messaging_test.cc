// Direct messaging through a real node: handshake, live delivery, the home
// mailbox and delivery notifications.
#include <signal.h>

#include <gtest/gtest.h>

#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "lib/json/codec.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using Messaging = NodeFixture;

protocol::Envelope ReadDelivered(WsClient& c) {
  auto msg = c.Read();
  EXPECT_TRUE(msg);
  if (!msg) return {};
  auto frame = protocol::DecodeFrame(*msg);
  EXPECT_TRUE(frame && frame->type == "deliver_message") << *msg;
  auto env = protocol::DecodePayload<protocol::Envelope>(frame->payload);
  EXPECT_TRUE(env);
  return env ? *env : protocol::Envelope{};
}

TEST_F(Messaging, HandshakeAcceptsTheKeyHolderOnly) {
  const Identity id = Identity::Generate();
  {
    WsClient c;
    ASSERT_TRUE(c.Connect(Port()));
    auto nonce = c.ReadChallenge();
    ASSERT_TRUE(nonce);
    EXPECT_EQ(nonce->size(), 22u);
    EXPECT_EQ(nonce->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    protocol::AuthResponse r{id.key, *nonce, {}};
    const std::string sig = id.Sign(*nonce);
    r.sig = Bytes(sig.begin(), sig.end());
    ASSERT_TRUE(c.Send(protocol::EncodeFrame("auth", r)));
    EXPECT_EQ(c.Read(), R"({"type":"ack"})");
  }

  // Each way of getting it wrong ends with "auth failed" and a closed connection.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& nonce)> answer;
  };
  auto response = [&](const std::string& nonce, const std::string& signed_text, size_t sig_len = 64,
                      const char* type = "auth", std::string key = "") {
    protocol::AuthResponse r{key.empty() ? id.key : key, nonce, {}};
    std::string sig = id.Sign(signed_text);
    sig.resize(sig_len);
    r.sig = Bytes(sig.begin(), sig.end());
    return protocol::EncodeFrame(type, r);
  };
  const Case cases[] = {
      {"capitalised type", [&](const std::string& n) { return response(n, n, 64, "Auth"); }},
      {"signed raw nonce bytes", [&](const std::string& n) { return response(n, AsText(*Base64UrlDecode(n)) == "" ? "" : std::string(AsText(*Base64UrlDecode(n)))); }},
      {"63-byte signature", [&](const std::string& n) { return response(n, n, 63); }},
      {"wrong nonce echoed", [&](const std::string& n) { return response("AAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAA"); }},
      {"not json", [&](const std::string&) { return std::string("{nope"); }},
      // Another spelling of the same key would be another identity.
      {"key with a line feed inside",
       [&](const std::string& n) { return response(n, n, 64, "auth", id.key.substr(0, 9) + "\n" + id.key.substr(9)); }},
      {"key with spare bits set", [&](const std::string& n) {
         std::string key = id.key;
         const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         key.back() = alphabet[alphabet.find(key.back()) | 1];
         return response(n, n, 64, "auth", key);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws;
    ASSERT_TRUE(ws.Connect(Port()));
    auto nonce = ws.ReadChallenge();
    ASSERT_TRUE(nonce);
    ASSERT_TRUE(ws.Send(c.answer(*nonce)));
    EXPECT_EQ(ws.Read(), R"({"type":"error","payload":{"message":"auth failed"}})");
    EXPECT_FALSE(ws.Read());
    EXPECT_TRUE(ws.ClosedByPeer());
  }
}

TEST_F(Messaging, OnlyTheWebSocketPathUpgrades) {
  const std::string upgrade_headers =
      "Host: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  EXPECT_EQ(HttpStatus(Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 404);
  EXPECT_EQ(HttpStatus(Port(), "GET /ws/ HTTP/1.1\r\n" + upgrade_headers), 404);
  EXPECT_EQ(HttpStatus(Port(), "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n"), 400);
  EXPECT_EQ(HttpStatus(Port(), "POST /ws HTTP/1.1\r\n" + upgrade_headers), 405);
  EXPECT_EQ(HttpStatus(Port(), "GET /ws HTTP/1.1\r\n" + upgrade_headers), 101);
}

TEST_F(Messaging, LiveDeliveryWithAnAcceptReceipt) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = Connect(alice);
  auto b = Connect(bob);
  protocol::SendMessage msg;
  msg.envelope = MakeEnvelope(alice, bob.key, "m1", NowSeconds());
  msg.accept_receipt = MakeAcceptReceipt(bob, alice.key, 1);
  ASSERT_TRUE(a->Send(SendFrame(msg)));
  EXPECT_EQ(a->Read(), R"({"type":"send_ack","payload":{"envelope_id":"m1"}})");
  auto got = ReadDelivered(*b);
  EXPECT_EQ(got.id, "m1");
  EXPECT_EQ(got.from, alice.key);
}

TEST_F(Messaging, MailboxDeliversOnEveryConnectUntilAcknowledged) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = Connect(alice);
  for (int i = 0; i < 3; ++i) {
    protocol::SendMessage msg;
    msg.envelope = MakeEnvelope(alice, bob.key, "m" + std::to_string(i), NowSeconds() + i);
    msg.accept_receipt = MakeAcceptReceipt(bob, alice.key, 1);
    ASSERT_TRUE(a->Send(SendFrame(msg)));
    ASSERT_EQ(a->Read(), R"({"type":"send_ack","payload":{"envelope_id":"m)" + std::to_string(i) + R"("}})");
  }
  for (int round = 0; round < 2; ++round) {
    auto b = Connect(bob);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadDelivered(*b).id, "m" + std::to_string(i));
  }
  auto b = Connect(bob);
  for (int i = 0; i < 3; ++i) ReadDelivered(*b);
  ASSERT_TRUE(b->Send(R"({"type":"envelope_ack","payload":{"envelope_id":"m1","from":")" + alice.key + R"("}})"));
  auto note = ReadDelivered(*a);
  EXPECT_EQ(note.kind, "delivered_notify");
  EXPECT_EQ(note.id, "");
  EXPECT_EQ(note.from, bob.key);
  ASSERT_TRUE(note.payload);
  EXPECT_EQ(std::string(AsText(note.payload->Decode().value())), R"({"envelope_id":"m1","to":")" + bob.key + R"("})");
  // Frames are served one after another: a reply to the next request means
  // the acknowledgement (which has no reply) is done.
  ASSERT_TRUE(b->Send(R"({"type":"send_message","payload":{}})"));
  ASSERT_TRUE(b->Read());

  b = Connect(bob);
  EXPECT_EQ(ReadDelivered(*b).id, "m0");
  EXPECT_EQ(ReadDelivered(*b).id, "m2");
  EXPECT_FALSE(b->Read(std::chrono::milliseconds(200)));
}

// Acknowledgements sent in a burst are all removed and each sender is told
// in their order; the reply to a request sent after them comes only once
// they are all done, as if each frame were served before the next was read.
TEST_F(Messaging, BurstOfAcknowledgementsIsServedInOrderBeforeTheNextRequest) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = Connect(alice);
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) {
    protocol::SendMessage msg;
    msg.envelope = MakeEnvelope(alice, bob.key, "m" + std::to_string(i), NowSeconds() + i);
    msg.accept_receipt = MakeAcceptReceipt(bob, alice.key, 1);
    ASSERT_TRUE(a->Send(SendFrame(msg)));
    ASSERT_EQ(a->Read(), R"({"type":"send_ack","payload":{"envelope_id":"m)" + std::to_string(i) + R"("}})");
  }
  auto b = Connect(bob);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(ReadDelivered(*b).id, "m" + std::to_string(i));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(b->Send(R"({"type":"envelope_ack","payload":{"envelope_id":"m)" + std::to_string(i) +
                        R"(","from":")" + alice.key + R"("}})"));
  }
  ASSERT_TRUE(b->Send(R"({"type":"send_message","payload":{}})"));
  ASSERT_TRUE(b->Read());
  auto again = Connect(bob);
  EXPECT_FALSE(again->Read(std::chrono::milliseconds(300))) << "an acknowledged envelope came again";
  for (int i = 0; i < kCount; ++i) {
    auto note = ReadDelivered(*a);
    ASSERT_EQ(note.kind, "delivered_notify");
    ASSERT_TRUE(note.payload);
    EXPECT_EQ(std::string(AsText(note.payload->Decode().value())),
              R"({"envelope_id":"m)" + std::to_string(i) + R"(","to":")" + bob.key + R"("})");
  }
}

// A delivered notice goes only to whoever really sent the acknowledged
// envelope, live or through the mailbox; the `from` of the acknowledgement
// only asks for it. A forged `from` reaches nobody.
TEST_F(Messaging, DeliveredNoticeGoesOnlyToTheRealSender) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate(), carol = Identity::Generate();
  auto a = Connect(alice);
  auto b = Connect(bob);
  auto c = Connect(carol);
  protocol::SendMessage msg;
  msg.envelope = MakeEnvelope(alice, bob.key, "live-1", NowSeconds());
  msg.accept_receipt = MakeAcceptReceipt(bob, alice.key, 1);
  ASSERT_TRUE(a->Send(SendFrame(msg)));
  ASSERT_EQ(a->Read(), R"({"type":"send_ack","payload":{"envelope_id":"live-1"}})");
  ASSERT_EQ(ReadDelivered(*b).id, "live-1");

  // Bob names carol as the sender of alice's envelope, then of an envelope
  // nobody sent: carol hears nothing either time.
  ASSERT_TRUE(b->Send(R"({"type":"envelope_ack","payload":{"envelope_id":"never-sent","from":")" + carol.key +
                      R"("}})"));
  ASSERT_TRUE(b->Send(R"({"type":"envelope_ack","payload":{"envelope_id":"live-1","from":")" + carol.key +
                      R"("}})"));
  auto note = ReadDelivered(*a);
  EXPECT_EQ(note.kind, "delivered_notify");
  EXPECT_EQ(note.to, alice.key);
  EXPECT_EQ(std::string(AsText(note.payload->Decode().value())), R"({"envelope_id":"live-1","to":")" + bob.key + R"("})");
  EXPECT_FALSE(c->Read(std::chrono::milliseconds(300)));
  // A second acknowledgement of the same envelope tells nobody again.
  ASSERT_TRUE(b->Send(R"({"type":"envelope_ack","payload":{"envelope_id":"live-1","from":")" + alice.key + R"("}})"));
  EXPECT_FALSE(a->Read(std::chrono::milliseconds(300)));
}

TEST_F(Messaging, AcknowledgedEnvelopeSurvivesKill9) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  {
    auto a = Connect(alice);
    protocol::SendMessage msg;
    msg.envelope = MakeEnvelope(alice, bob.key, "durable", NowSeconds());
    msg.pow = SolvePow(alice.key, bob.key, NowSeconds());
    ASSERT_TRUE(a->Send(SendFrame(msg)));
    ASSERT_EQ(a->Read(), R"({"type":"send_ack","payload":{"envelope_id":"durable"}})");
  }
  KillAndRestart();
  auto b = Connect(bob);
  EXPECT_EQ(ReadDelivered(*b).id, "durable");
}

}  // namespace
}  // namespace kestrune::testing
