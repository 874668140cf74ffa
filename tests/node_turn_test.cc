// The TURN relay of a real node: credentials from get_turn_credentials
// verify against the node's secret file and open an allocation that relays
// both ways; expired, forged and malformed credentials are refused;
// loopback peers only with the test switch; a busy port leaves the node
// running without the relay. The abuse it withstands: one key holding
// every relay port, and relaying into the operator's network or to the
// node itself.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "internal/turn/credentials.h"
#include "lib/base/file.h"
#include "lib/base/test_wait.h"
#include "tests/support/http_client.h"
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

constexpr char kToken[] = "turn-abuse-admin-token";

// kestrune_limit_refusals_total{limit="<limit>"} on the admin API.
double Refusals(const TestNode& node, const std::string& limit) {
  const HttpReply r = HttpBearer(node.AdminPort(), kToken, "GET", "/metrics");
  std::smatch m;
  const std::regex re("kestrune_limit_refusals_total\\{limit=\"" + limit + "\"\\} ([0-9.e+]+)");
  return std::regex_search(r.body, m, re) ? std::stod(m[1]) : -1;
}

// `n` consecutive UDP ports, free on every interface a moment ago, below the
// range clients' own sockets come from.
uint16_t FreeUdpRange(int n) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto base = static_cast<uint16_t>(20000 + rng() % 12000);
    std::vector<int> fds;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(base + i));
      ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      fds.push_back(fd);
    }
    for (int fd : fds) close(fd);
    if (ok) return base;
  }
  ADD_FAILURE() << "no free UDP port range";
  return 0;
}

stun::Endpoint At(const char* ip, int port) {
  return {boost::asio::ip::make_address(ip), static_cast<uint16_t>(port)};
}

// Six credentials of one key (asked in six different seconds) take ten
// allocations and no more, while another key still allocates up to what
// the relay holds in total; clients still sign in and /healthz answers.
TEST(TurnAbuse, OneKeyHoldsTenAllocationsWhateverItsCredentials) {
  constexpr int kRelayPorts = 14;
  const uint16_t min_port = FreeUdpRange(kRelayPorts);
  ASSERT_NE(min_port, 0);
  TestNode node({"-turn-min-port", std::to_string(min_port), "-turn-max-port",
                 std::to_string(min_port + kRelayPorts - 1)},
                kToken);
  node.Start();
  const uint16_t turn_port = static_cast<uint16_t>(node.Port() + 2);
  const auto secret = ReadFile(node.Dir() + "/data/turn_auth_secret").value();

  const Identity mallory = Identity::Generate();
  auto m = node.Connect(mallory);
  std::vector<std::pair<std::string, std::string>> creds;
  const TurnResult issued = Credentials(*m);
  creds.emplace_back(issued.username, issued.password);
  // The node would issue these in the next seconds; the secret spares the
  // wait.
  const int64_t expiry = std::stoll(issued.username.substr(0, issued.username.find(':')));
  for (int i = 1; i < 6; ++i) {
    const std::string user = fmt::format("{}:{}", expiry + i, mallory.key);
    creds.emplace_back(user, turn::ComputePassword(secret, user));
  }
  std::vector<std::unique_ptr<TurnClient>> held;
  std::vector<int> codes;
  for (int i = 0; i < 12; ++i) {
    const auto& [user, password] = creds[i % creds.size()];
    held.push_back(std::make_unique<TurnClient>(turn_port, user, password));
    codes.push_back(ErrorCodeOf(held.back()->Allocate()));
  }
  EXPECT_EQ(codes, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 486, 486}));

  auto b = node.Connect(Identity::Generate());
  const TurnResult bob = Credentials(*b);
  for (int i = 0; i < kRelayPorts - 10; ++i) {
    held.push_back(std::make_unique<TurnClient>(turn_port, bob.username, bob.password));
    EXPECT_EQ(ErrorCodeOf(held.back()->Allocate()), 0) << i;
  }
  TurnClient one_too_many(turn_port, bob.username, bob.password);
  EXPECT_EQ(ErrorCodeOf(one_too_many.Allocate()), 508);

  // The rest of the node is untouched.
  auto fresh = node.Connect(Identity::Generate());
  EXPECT_EQ(Credentials(*fresh).ttl_sec, 300);
  EXPECT_EQ(HttpDo(node.AdminPort(), "GET", "/healthz").status, 200);
  EXPECT_EQ(Refusals(node, "turn_allocations_per_key"), 2);
  EXPECT_EQ(Refusals(node, "turn_allocations"), 1);
}

// Every kind of address the relay must not reach, each asked for with
// CreatePermission and ChannelBind (which send nothing to the peer) and
// refused with 403; with loopback allowed for the test, the node's own
// ports on loopback stay refused, and a Send indication to them (a Binding
// to the node's own TURN port) is dropped.
TEST(TurnAbuse, TheOperatorsNetworkAndTheNodeItselfAreNoPeers) {
  TestNode node({"-turn-allow-loopback-peers"}, kToken);
  node.Start();
  const int port = node.Port();
  auto c = node.Connect(Identity::Generate());
  const TurnResult cred = Credentials(*c);
  TurnClient client(static_cast<uint16_t>(port + 2), cred.username, cred.password);
  ASSERT_EQ(ErrorCodeOf(client.Allocate()), 0);
  const stun::Endpoint refused[] = {
      At("10.0.0.1", 80),
      At("172.16.0.1", 80),
      At("192.168.1.1", 80),
      At("169.254.169.254", 80),
      At("100.64.0.1", 80),
      At("198.18.0.1", 80),
      At("240.0.0.1", 80),
      At("0.0.0.0", 80),
      At("224.0.0.1", 80),
      At("255.255.255.255", 80),
      At("::ffff:10.0.0.1", 80),         // IPv4-mapped: refused as the address, not as IPv6
      At("64:ff9b::a9fe:a9fe", 80),      // NAT64 of the metadata endpoint
      At("2002:c0a8:101::1", 80),        // 6to4 of 192.168.1.1
      At("2001:0:101:101::f5ff:fffe", 80),  // Teredo client 10.0.0.1
      At("fe80::1", 80),
      At("fd00::1", 80),
      At("127.0.0.1", port),  // the node's own listeners
      At("127.0.0.1", port + 1),
      At("127.0.0.1", port + 2),
      At("::ffff:127.0.0.1", port + 2),
      At("127.0.0.1", node.AdminPort()),
      At("127.0.0.1", 49160),  // and its relay range
      At("127.0.0.1", 49200),
  };
  for (const auto& peer : refused) {
    const std::string what = fmt::format("{} port {}", peer.ip.to_string(), peer.port);
    EXPECT_EQ(ErrorCodeOf(client.CreatePermission(peer)), 403) << what;
    EXPECT_EQ(ErrorCodeOf(client.ChannelBind(0x4000, peer)), 403) << what;
  }
  EXPECT_EQ(Refusals(node, "turn_peer_denied"), 2.0 * std::size(refused));

  // A loopback peer of the test's is reachable; the node's TURN port on the
  // same address is not, whatever the permission says.
  UdpSocket peer;
  ASSERT_EQ(ErrorCodeOf(client.CreatePermission(peer.Port())), 0);
  Bytes binding = stun::Builder(stun::Class::kRequest, stun::method::kBinding, stun::TransactionId{}).Take();
  client.Send(At("127.0.0.1", port + 2), binding);
  EXPECT_TRUE(WaitFor([&] { return Refusals(node, "turn_peer_denied") == 2.0 * std::size(refused) + 1; }));
  client.Send(LoopbackEndpoint(peer.Port()), AsBytes("to the peer"));
  auto got = peer.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(AsText(got->first)), "to the peer");
}

// coturn's client, asked to relay to the node's own TURN port, is refused
// on the wire.
TEST(TurnAbuse, CoturnClientIsRefusedTheNodesOwnPort) {
  if (access("/usr/bin/turnutils_uclient", X_OK) != 0) {
    FAIL() << "coturn's client tools are missing (Debian package coturn; scripts/install-deps.sh installs it)";
  }
  TestNode node({"-turn-allow-loopback-peers"});
  node.Start();
  auto c = node.Connect(Identity::Generate());
  const TurnResult cred = Credentials(*c);
  TempDir out;
  ProcessOptions o;
  o.args = {"-p", std::to_string(node.Port() + 2), "-e", "127.0.0.1", "-r", std::to_string(node.Port() + 2),
            "-u", cred.username, "-w", cred.password, "-n", "5", "-m", "1", "-z", "5", "127.0.0.1"};
  o.output_file = out / "uclient.log";
  Process client("/usr/bin/turnutils_uclient", o);
  const auto status = client.Wait(std::chrono::seconds(60));
  auto written = ReadFile(out / "uclient.log");
  const std::string log = written ? std::string(AsText(*written)) : "";
  EXPECT_TRUE(status && *status != 0) << log;
  EXPECT_NE(log.find("error 403 (Forbidden)"), std::string::npos) << log;
}

TEST(TurnAbuse, AMalformedPeerRangeStopsStartUp) {
  TempDir dir;
  ProcessOptions o;
  o.env = {{"PORT", std::to_string(FreeNodePort())}, {"STORAGE_PATH", dir / "data"}};
  o.unset_env = {"ADMIN_TOKEN", "STORAGE_GB"};
  o.cwd = dir.Path();
  o.args = {"-turn-allow-peers", "10.0.0.0/8,10.0.0.0/33"};
  Process node(NODE_BINARY, o);
  EXPECT_TRUE(node.WaitForLine("-turn-allow-peers: peer range \"10.0.0.0/33\": prefix length must be 0 to 32"));
  EXPECT_EQ(node.Wait(std::chrono::seconds(10)), 1);
}

}  // namespace
}  // namespace kestrune::testing
