// A message for a sleeping phone wakes it: the real node stores the
// envelope and sends a signed wake request to the real wake gateway, which
// checks it against its allowlist and pushes through a fake messaging
// service whose token endpoint verifies the gateway's signed assertion.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/wakegate/test_support.h"
#include "lib/base/test_wait.h"
#include "tests/support/client_records.h"
#include "tests/support/http_client.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using wakegate::testing::FakeFcm;

constexpr char kAdminToken[] = "push-admin-token";

std::string Push(const std::string& token) {
  return R"({"message":{"android":{"priority":"HIGH","ttl":"600s"},"data":{"type":"wake"},"token":")" + token +
         R"("}})";
}

// A node whose wake requests go to a gateway that allows it, and whose
// admin API is on.
class PushWake : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.Start();
    auto line = node_.Proc().WaitForLine("node signer pubkey: ");
    ASSERT_TRUE(line);
    const std::string node_key = line->substr(line->find("pubkey: ") + 8, 43);

    std::ofstream(dir_ / "allowlist.json") << "[\"" << node_key << "\"]";
    std::ofstream(dir_ / "account.json") << fcm_.ServiceAccountJson();
    ProcessOptions o;
    o.args = {"-listen",
              fmt::format("127.0.0.1:{}", gate_port_),
              "-allowlist",
              dir_ / "allowlist.json",
              "-fcm-project-id",
              fcm_.ProjectId(),
              "-fcm-service-account",
              dir_ / "account.json",
              "-fcm-endpoint",
              fcm_.BaseUrl()};
    o.unset_env = {"LISTEN_ADDR",        "FCM_PROJECT_ID",   "FCM_SERVICE_ACCOUNT",  "FCM_ENDPOINT",
                   "ALLOWLIST_PATH",     "ADMIN_KEY",        "RATE_LIMIT_PER_TOKEN", "MAX_CONNS",
                   "HEADER_TIMEOUT_SEC", "BODY_TIMEOUT_SEC", "IDLE_TIMEOUT_SEC"};
    gate_ = std::make_unique<Process>(WAKEGATE_BINARY, o);
    ASSERT_TRUE(gate_->WaitForLine("wakegate listening on"));
  }
  void TearDown() override {
    if (HasFailure()) node_.DumpLog("node");
  }

  // Alice sends bob one envelope for each id, all at once, then reads the
  // acknowledgements.
  void SendAll(WsClient& alice_conn, const Identity& alice, const Identity& bob, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      protocol::SendMessage msg;
      msg.envelope = MakeEnvelope(alice, bob.key, id, NowSeconds());
      msg.accept_receipt = MakeAcceptReceipt(bob, alice.key, 1);
      ASSERT_TRUE(alice_conn.Send(SendFrame(msg)));
    }
    for (const auto& id : ids) {
      EXPECT_EQ(alice_conn.Read(), R"({"type":"send_ack","payload":{"envelope_id":")" + id + R"("}})");
    }
  }
  bool WaitForPushes(size_t n) {
    return WaitFor([&] { return fcm_.Messages().size() >= n; }, std::chrono::seconds(30));
  }
  // kestrune_limit_refusals_total{limit="<limit>"} from /metrics.
  uint64_t Refusals(const std::string& limit) {
    const HttpReply r = HttpBearer(node_.AdminPort(), kAdminToken, "GET", "/metrics");
    std::istringstream lines(r.body);
    const std::string prefix = "kestrune_limit_refusals_total{limit=\"" + limit + "\"} ";
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(prefix)) return std::stoull(line.substr(prefix.size()));
    }
    ADD_FAILURE() << "no " << prefix << " in /metrics";
    return 0;
  }

  FakeFcm fcm_;
  const int gate_port_ = FreeTcpPort();
  TestNode node_{{"-wakegate-url", fmt::format("http://127.0.0.1:{}/wake", gate_port_)}, kAdminToken};
  TempDir dir_;
  std::unique_ptr<Process> gate_;
};

TEST_F(PushWake, StoredEnvelopeWakesTheRecipientThroughTheGateway) {
  fcm_.AnswerFor("old-phone", 400, R"({"error":{"status":"INVALID_ARGUMENT","details":"UNREGISTERED"}})");
  // Bob registers two devices and goes away.
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  {
    auto b = node_.Connect(bob);
    EXPECT_EQ(Request(*b, "register_push_token", R"({"token":"old-phone","platform":"fcm","device_tag":"a"})").type,
              "ack");
    EXPECT_EQ(Request(*b, "register_push_token", R"({"token":"new-phone","platform":"fcm","device_tag":"b"})").type,
              "ack");
  }
  auto a = node_.Connect(alice);

  // Each device is woken in turn; the dead one is forgotten.
  SendAll(*a, alice, bob, {"m1"});
  EXPECT_TRUE(node_.Proc().WaitForLine("push: token invalid for " + bob.key + " — removing"));
  EXPECT_TRUE(node_.Proc().WaitForLine("push: wake sent for " + bob.key));
  EXPECT_EQ(fcm_.Messages(), (std::vector<std::string>{Push("old-phone"), Push("new-phone")}));

  // The next envelope (after the wake-up's window) wakes only the live
  // device, with the cached access token.
  SendAll(*a, alice, bob, {"m2"});
  EXPECT_TRUE(WaitForPushes(3));
  EXPECT_EQ(fcm_.Messages(), (std::vector<std::string>{Push("old-phone"), Push("new-phone"), Push("new-phone")}));
  EXPECT_EQ(fcm_.TokenFetches(), 1);
  EXPECT_EQ(fcm_.Problems(), std::vector<std::string>{});

  // Push tokens stay out of both logs.
  for (auto* lines : {&node_.Proc(), gate_.get()}) {
    for (const auto& l : lines->Lines()) EXPECT_EQ(l.find("-phone"), std::string::npos) << l;
  }
}

// A burst of envelopes for a user with three devices is one wake-up per
// device, plus one trailing wake-up per device for the envelopes that came
// while the first was under way; not one per envelope and device.
TEST_F(PushWake, ABurstOfEnvelopesWakesEachDeviceOnceAndOnceMore) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  {
    auto b = node_.Connect(bob);
    for (const char* device : {"a", "b", "c"}) {
      const std::string payload = fmt::format(R"({{"token":"phone-{0}","platform":"fcm","device_tag":"{0}"}})", device);
      EXPECT_EQ(Request(*b, "register_push_token", payload).type, "ack");
    }
  }
  auto a = node_.Connect(alice);
  const uint64_t coalesced = Refusals("wake_coalesced");
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(fmt::format("burst-{}", i));
  const auto started = std::chrono::steady_clock::now();
  SendAll(*a, alice, bob, ids);
  const auto burst = std::chrono::steady_clock::now() - started;

  // During it, a newcomer is served and the node reports healthy.
  auto carol = node_.Connect(Identity::Generate());
  EXPECT_EQ(Request(*carol, "register_push_token", R"({"token":"t","platform":"fcm","device_tag":"d"})").type, "ack");
  EXPECT_EQ(HttpDo(node_.AdminPort(), "GET", "/healthz").status, 200);

  ASSERT_TRUE(WaitForPushes(6));
  const auto pushes = fcm_.Messages();
  EXPECT_EQ(std::vector<std::string>(pushes.begin(), pushes.begin() + 3),
            (std::vector<std::string>{Push("phone-a"), Push("phone-b"), Push("phone-c")}));
  // One round per 5-second window the burst lasted, and the trailing one.
  const size_t rounds = 2 + static_cast<size_t>(burst / std::chrono::seconds(5));
  EXPECT_LE(pushes.size(), 3 * rounds);
  EXPECT_GE(Refusals("wake_coalesced") - coalesced, 100u - rounds);
  EXPECT_EQ(fcm_.Problems(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrune::testing
