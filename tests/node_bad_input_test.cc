// Hostile and malformed client input against a real node: nothing of it
// crashes the node or ends a session, except a message over the read limit,
// which ends that one connection with close code 1009.
#include <gtest/gtest.h>

#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

constexpr size_t kReadLimit = 52428800;  // 50 MiB

class BadInput : public NodeFixture {
 protected:
  // A cheap request with a fixed answer: proves the session still serves.
  static std::string Probe(const Identity& id) {
    return protocol::EncodeFrame("unpublish_revocation", protocol::UnpublishRevocationRequest{id.key, id.key});
  }
  static constexpr const char* kProbeReply = R"({"type":"unrevocation_ack"})";

  // A valid probe request padded with an unknown member to exactly `size`
  // bytes.
  static std::string PaddedProbe(const Identity& id, size_t size) {
    const std::string head = R"({"type":"unpublish_revocation","payload":{"revoker":")" + id.key +
                             R"(","sender":")" + id.key + R"(","pad":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  }
};

TEST_F(BadInput, SessionSurvivesMalformedFrames) {
  const Identity alice = Identity::Generate();
  auto a = Connect(alice);
  const std::string huge_payload(20 << 20, 'A');  // 20 MiB of base64
  struct Case {
    const char* name;
    std::string message;
    bool binary = false;
    std::vector<std::string> replies = {};  // before the probe's answer
  };
  const std::vector<Case> cases = {
      {"not json", "{nope"},
      {"json array", "[1,2,3]"},
      {"json string", R"("send_message")"},
      {"json number", "42"},
      {"json null", "null"},
      {"empty object", "{}"},
      {"unknown type", R"({"type":"no_such_operation","payload":{}})"},
      {"a registration that is mostly missing", R"({"type":"register_user","payload":{"username":"x"}})", false,
       {ReasonError("invalid_username")}},
      {"type compared exactly", R"({"type":"Unpublish_revocation","payload":{}})"},
      {"invalid utf-8 in a text message", "{\"type\":\"\xff\xfe\",\"payload\":\"\xc3\x28\"}"},
      {"invalid utf-8 inside a request",
       "{\"type\":\"unpublish_revocation\",\"payload\":{\"revoker\":\"\xc3\x28\",\"sender\":\"x\"}}", false,
       {ReasonError("revoker_mismatch")}},
      {"binary garbage", std::string("\x00\x01\xff\xfe", 4), true},
      {"binary request", Probe(alice), true, {kProbeReply}},
      {"20 MiB unknown frame", R"({"type":"no_such_operation","payload":")" + huge_payload + R"("})"},
      {"20 MiB send without authorization",
       R"({"type":"send_message","payload":{"envelope":{"id":"big","from":")" + alice.key +
           R"(","to":"someone","payload":")" + huge_payload + R"(","ts":1}}})",
       false,
       {ReasonError("missing_authorization")}},
      {"send_message garbage payload", R"({"type":"send_message","payload":"garbage"})", false,
       {ReasonError("invalid_payload")}},
      {"send_message payload of the wrong shape", R"({"type":"send_message","payload":{"envelope":[]}})", false,
       {ReasonError("invalid_payload")}},
      {"send_message without payload", R"({"type":"send_message"})", false, {ReasonError("invalid_payload")}},
      {"send_message null payload", R"({"type":"send_message","payload":null})", false,
       {ReasonError("from_mismatch")}},
      {"envelope_ack garbage", R"({"type":"envelope_ack","payload":[]})"},
      {"claim_invite garbage", R"({"type":"claim_invite","payload":7})", false, {ReasonError("invalid_payload")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.binary ? a->SendBinary(c.message) : a->Send(c.message));
    ASSERT_TRUE(a->Send(Probe(alice)));
    for (const auto& expected : c.replies) EXPECT_EQ(a->Read(), expected);
    // Anything the bad frame caused would come before the probe's answer.
    auto reply = a->Read();
    ASSERT_TRUE(reply) << "session ended; close code " << a->CloseCode();
    ASSERT_EQ(*reply, kProbeReply);
  }
}

TEST_F(BadInput, OversizedMessageClosesOnlyItsConnection) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = Connect(alice);
  auto b = Connect(bob);

  // Exactly at the limit is still a message.
  ASSERT_TRUE(a->Send(PaddedProbe(alice, kReadLimit)));
  EXPECT_EQ(a->Read(), kProbeReply);

  a->Send(PaddedProbe(alice, kReadLimit + 1));  // the node may close before taking all of it
  EXPECT_FALSE(a->Read());
  EXPECT_TRUE(a->ClosedByPeer());
  EXPECT_EQ(a->CloseCode(), 1009);

  ASSERT_TRUE(b->Send(Probe(bob)));
  EXPECT_EQ(b->Read(), kProbeReply);
  // And the node still takes new connections.
  auto again = Connect(alice);
  ASSERT_TRUE(again->Send(Probe(alice)));
  EXPECT_EQ(again->Read(), kProbeReply);
}

// Requests that once ended the whole node (a header value too long for the
// HTTP library's field table threw out of the connection) and other hostile
// requests: each gets an HTTP error and the node goes on serving.
TEST_F(BadInput, HostileHttpRequestsGetAnErrorAndTheNodeLives) {
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"64 KiB header value", upgrade + "X-Long: " + std::string(64 << 10, 'a') + "\r\n\r\n", 431},
      {"70 KiB header name", "GET /ws HTTP/1.1\r\n" + std::string(70 << 10, 'n') + ": v\r\n\r\n", 431},
      {"many small headers", upgrade + [] {
         std::string h;
         for (int i = 0; i < 4000; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
         return h;
       }() + "\r\n", 431},
      {"body beyond the limit", "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n", 413},
      {"garbage request line", "\x01\x02 nonsense\r\n\r\n", 400},
      {"bad chunk size", "POST /ws HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  const Identity alice = Identity::Generate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HttpStatus(Port(), c.request), c.status);
    auto a = Connect(alice);
    ASSERT_TRUE(a->Send(Probe(alice)));
    ASSERT_EQ(a->Read(), kProbeReply);
  }
}

// Before authentication only a small "auth" frame is read; the full limit
// applies after "ack".
TEST_F(BadInput, OversizedAuthFrameClosesWith1009) {
  WsClient c;
  ASSERT_TRUE(c.Connect(Port()));
  ASSERT_TRUE(c.ReadChallenge());
  c.Send(R"({"type":"auth","payload":{"pad":")" + std::string(64 << 10, 'p') + R"("}})");
  EXPECT_FALSE(c.Read());
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(c.CloseCode(), 1009);
}

}  // namespace
}  // namespace kestrune::testing
