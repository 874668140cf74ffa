// A message for a sleeping phone wakes it: the real node stores the
// envelope and sends a signed wake request to the real wake gateway, which
// checks it against its allowlist and pushes through a fake messaging
// service whose token endpoint verifies the gateway's signed assertion.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "cmd/wakegate/test_support.h"
#include "tests/support/client_records.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using wakegate::testing::FakeFcm;

std::string Push(const std::string& token) {
  return R"({"message":{"android":{"priority":"HIGH","ttl":"600s"},"data":{"type":"wake"},"token":")" + token +
         R"("}})";
}

TEST(PushWake, StoredEnvelopeWakesTheRecipientThroughTheGateway) {
  FakeFcm fcm;
  fcm.AnswerFor("old-phone", 400, R"({"error":{"status":"INVALID_ARGUMENT","details":"UNREGISTERED"}})");
  const int gate_port = FreeTcpPort();
  TestNode node({"-wakegate-url", fmt::format("http://127.0.0.1:{}/wake", gate_port)});
  node.Start();
  auto line = node.Proc().WaitForLine("node signer pubkey: ");
  ASSERT_TRUE(line);
  const std::string node_key = line->substr(line->find("pubkey: ") + 8, 43);

  // The gateway allows this node's signing key only.
  TempDir dir;
  std::ofstream(dir / "allowlist.json") << "[\"" << node_key << "\"]";
  std::ofstream(dir / "account.json") << fcm.ServiceAccountJson();
  ProcessOptions o;
  o.args = {"-listen",
            fmt::format("127.0.0.1:{}", gate_port),
            "-allowlist",
            dir / "allowlist.json",
            "-fcm-project-id",
            fcm.ProjectId(),
            "-fcm-service-account",
            dir / "account.json",
            "-fcm-endpoint",
            fcm.BaseUrl()};
  o.unset_env = {"LISTEN_ADDR",    "FCM_PROJECT_ID", "FCM_SERVICE_ACCOUNT", "FCM_ENDPOINT",
                 "ALLOWLIST_PATH", "ADMIN_KEY",      "RATE_LIMIT_PER_TOKEN"};
  Process gate(WAKEGATE_BINARY, o);
  ASSERT_TRUE(gate.WaitForLine("wakegate listening on"));

  // Bob registers two devices and goes away.
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  {
    auto b = node.Connect(bob);
    EXPECT_EQ(Request(*b, "register_push_token", R"({"token":"old-phone","platform":"fcm","device_tag":"a"})").type,
              "ack");
    EXPECT_EQ(Request(*b, "register_push_token", R"({"token":"new-phone","platform":"fcm","device_tag":"b"})").type,
              "ack");
  }
  auto a = node.Connect(alice);
  auto send = [&](const std::string& id) {
    protocol::SendMessage msg;
    msg.envelope = MakeEnvelope(alice, bob.key, id, NowSeconds());
    msg.accept_receipt = MakeAcceptReceipt(bob, alice.key, 1);
    ASSERT_TRUE(a->Send(SendFrame(msg)));
    EXPECT_EQ(a->Read(), R"({"type":"send_ack","payload":{"envelope_id":")" + id + R"("}})");
  };

  // Each device is woken in turn; the dead one is forgotten.
  send("m1");
  EXPECT_TRUE(node.Proc().WaitForLine("push: token invalid for " + bob.key + " — removing"));
  EXPECT_TRUE(node.Proc().WaitForLine("push: wake sent for " + bob.key));
  EXPECT_EQ(fcm.Messages(), (std::vector<std::string>{Push("old-phone"), Push("new-phone")}));

  // The next envelope wakes only the live device, with the cached access token.
  send("m2");
  for (int i = 0; i < 500 && fcm.Messages().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fcm.Messages(), (std::vector<std::string>{Push("old-phone"), Push("new-phone"), Push("new-phone")}));
  EXPECT_EQ(fcm.TokenFetches(), 1);
  EXPECT_EQ(fcm.Problems(), std::vector<std::string>{});

  // Push tokens stay out of both logs.
  for (auto* lines : {&node.Proc(), &gate}) {
    for (const auto& l : lines->Lines()) EXPECT_EQ(l.find("-phone"), std::string::npos) << l;
  }
  if (HasFailure()) node.DumpLog("node");
}

}  // namespace
}  // namespace kestrune::testing
