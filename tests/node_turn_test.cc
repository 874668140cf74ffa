// The TURN relay of a real node: credentials from get_turn_credentials
// verify against the node's secret file and open an allocation that relays
// both ways; expired, forged and malformed credentials are refused;
// loopback peers only with the test switch; a busy port leaves the node
// running without the relay.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/turn/credentials.h"
#include "lib/base/file.h"
#include "lib/base/test_wait.h"
#include "tests/support/turn_client.h"
#include "lib/json/codec.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

struct TurnResult {
  std::string turn_url, username, password;
  int64_t ttl_sec = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("turn_url", &TurnResult::turn_url), json::Field("username", &TurnResult::username),
                      json::Field("password", &TurnResult::password), json::Field("ttl_sec", &TurnResult::ttl_sec));
};

TurnResult Credentials(WsClient& c) {
  auto reply = Request(c, "get_turn_credentials", "{}");
  EXPECT_EQ(reply.type, "turn_credentials_result") << reply.payload;
  auto got = json::Decode<TurnResult>(reply.payload);
  return got ? *got : TurnResult{};
}

using Turn = NodeFixture;

TEST_F(Turn, CredentialsAreSignedWithTheNodeSecretAndLastFiveMinutes) {
  const Identity alice = Identity::Generate();
  auto a = Connect(alice);
  const int64_t before = NowSeconds();
  auto reply = Request(*a, "get_turn_credentials", R"({"ignored":true})");
  const int64_t after = NowSeconds();
  ASSERT_EQ(reply.type, "turn_credentials_result") << reply.payload;
  auto got = json::Decode<TurnResult>(reply.payload).value();
  EXPECT_EQ(got.turn_url, fmt::format("turn:127.0.0.1:{}", Port() + 2));
  EXPECT_EQ(got.ttl_sec, 300);
  const size_t colon = got.username.find(':');
  ASSERT_NE(colon, std::string::npos);
  const int64_t expiry = std::stoll(got.username.substr(0, colon));
  EXPECT_GE(expiry, before + 300);
  EXPECT_LE(expiry, after + 300);
  EXPECT_EQ(got.username.substr(colon + 1), alice.key);
  const auto secret = ReadFile(dir_ / "data/turn_auth_secret").value();
  EXPECT_EQ(got.password, turn::ComputePassword(secret, got.username));
  EXPECT_EQ(got.password.size(), 28u);
}

TEST(TurnRelay, CredentialsFromTheNodeOpenAnAllocationThatRelaysBothWays) {
  TestNode node({"-turn-allow-loopback-peers"});
  node.Start();
  EXPECT_TRUE(node.Proc().WaitForLine(
      fmt::format("TURN server listening on :{} (url=turn:127.0.0.1:{})", node.Port() + 2, node.Port() + 2)));
  auto c = node.Connect(Identity::Generate());
  const TurnResult cred = Credentials(*c);
  TurnClient client(static_cast<uint16_t>(node.Port() + 2), cred.username, cred.password);
  auto alloc = client.Allocate();
  ASSERT_EQ(ErrorCodeOf(alloc), 0);
  EXPECT_TRUE(alloc->GetXorAddress(stun::attr::kXorRelayedAddress));
  UdpSocket peer;
  ASSERT_EQ(ErrorCodeOf(client.CreatePermission(peer.Port())), 0);
  ASSERT_EQ(ErrorCodeOf(client.ChannelBind(0x4001, peer.Port())), 0);

  Bytes out;
  stun::AppendChannelData(out, 0x4001, AsBytes("to the peer"));
  client.Socket().SendTo(out, client.ServerPort());
  auto at_peer = peer.Recv();
  ASSERT_TRUE(at_peer);
  EXPECT_EQ(std::string(AsText(at_peer->first)), "to the peer");
  peer.SendTo(AsBytes("to the client"), at_peer->second);  // back through the relay port
  auto back = client.Socket().Recv();
  ASSERT_TRUE(back);
  auto cd = stun::ParseChannelData(back->first);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x4001);
  EXPECT_EQ(std::string(AsText(cd->data)), "to the client");
}

TEST_F(Turn, ExpiredForgedAndMalformedCredentialsAreRefused) {
  const auto secret = ReadFile(dir_ / "data/turn_auth_secret").value();
  const uint16_t port = static_cast<uint16_t>(Port() + 2);
  const int64_t now = NowSeconds();
  struct Case {
    std::string what, username, password;
  } cases[] = {
      {"expiring this second", fmt::format("{}:key", now), turn::ComputePassword(secret, fmt::format("{}:key", now))},
      {"wrong password", fmt::format("{}:key", now + 300), turn::ComputePassword(AsBytes("other"), "x")},
      {"no colon", "key", turn::ComputePassword(secret, "key")},
      {"no number", "soon:key", turn::ComputePassword(secret, "soon:key")},
      {"nothing after the colon", fmt::format("{}:", now + 300),
       turn::ComputePassword(secret, fmt::format("{}:", now + 300))},
  };
  for (const auto& c : cases) {
    TurnClient client(port, c.username, c.password);
    EXPECT_EQ(ErrorCodeOf(client.Allocate()), 401) << c.what;
  }
  TurnClient good(port, fmt::format("{}:key", now + 300),
                  turn::ComputePassword(secret, fmt::format("{}:key", now + 300)));
  EXPECT_EQ(ErrorCodeOf(good.Allocate()), 0);
}

TEST_F(Turn, LoopbackPeersAreRefusedWithoutTheTestSwitch) {
  auto c = Connect(Identity::Generate());
  const TurnResult cred = Credentials(*c);
  TurnClient client(static_cast<uint16_t>(Port() + 2), cred.username, cred.password);
  ASSERT_EQ(ErrorCodeOf(client.Allocate()), 0);
  UdpSocket peer;
  EXPECT_EQ(ErrorCodeOf(client.CreatePermission(peer.Port())), 403);
  EXPECT_EQ(ErrorCodeOf(client.ChannelBind(0x4000, peer.Port())), 403);
}

TEST(TurnRelay, ABusyPortLeavesTheNodeRunningWithoutTheRelay) {
  TestNode node;
  // Something else holds the TURN port.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(node.Port() + 2));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  node.Start();
  auto line = node.Proc().WaitForLine("TURN server warning: ");
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with("(continuing without TURN)")) << *line;
  auto c = node.Connect(Identity::Generate());
  EXPECT_EQ(Credentials(*c).turn_url, fmt::format("turn:127.0.0.1:{}", node.Port() + 2));
  close(fd);
}

// coturn's client tools as the independent TURN client: credentials from
// the node's WebSocket, channels and Send indications, nothing lost.
TEST(TurnRelay, CoturnClientRelaysThroughTheNodeWithoutLoss) {
  if (access("/usr/bin/turnutils_uclient", X_OK) != 0 || access("/usr/bin/turnutils_peer", X_OK) != 0) {
    FAIL() << "coturn's client tools are missing (Debian package coturn; scripts/install-deps.sh installs it)";
  }
  TestNode node({"-turn-allow-loopback-peers"});
  node.Start();
  auto c = node.Connect(Identity::Generate());
  const std::string peer_port = std::to_string(UdpSocket().Port());  // free a moment ago
  ProcessOptions peer_opts;
  peer_opts.args = {"-L", "127.0.0.1", "-p", peer_port};
  Process peer("/usr/bin/turnutils_peer", peer_opts);
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, std::vector<std::string>{"-s"}}) {
    const TurnResult cred = Credentials(*c);
    TempDir out;
    ProcessOptions o;
    o.args = {"-p", std::to_string(node.Port() + 2),
              "-e", "127.0.0.1",
              "-r", peer_port,
              "-u", cred.username,
              "-w", cred.password,
              "-n", "40",
              "-m", "2",
              "-l", "120",
              "-z", "5"};
    o.args.insert(o.args.end(), mode.begin(), mode.end());
    o.args.push_back("127.0.0.1");
    o.output_file = out / "uclient.log";
    Process client("/usr/bin/turnutils_uclient", o);
    EXPECT_EQ(client.Wait(std::chrono::seconds(60)), 0);
    auto written = ReadFile(out / "uclient.log");
    const std::string log = written ? std::string(AsText(*written)) : "";
    EXPECT_NE(log.find("Total lost packets 0 (0.000000%)"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace kestrune::testing
