// Runs the kestrune tool against a real node: the peer ID it derives from the
// node's key file is the one the node logs, its ping reaches the node's
// libp2p host, and its backup of the live mailbox holds what was acknowledged.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_wait.h"

#include "lib/base/encoding.h"
#include "lib/base/file.h"
#include "lib/json/codec.h"
#include "lib/kv/store_file.h"
#include "lib/p2p/test_keys.h"
#include "tests/support/client_records.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

ProcessOptions KestruneArgs(std::vector<std::string> args) {
  ProcessOptions o;
  o.args = std::move(args);
  return o;
}

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class KestruneAgainstNode : public ::testing::Test {
 protected:
  void SetUp() override { StartNode(); }
  // Starts the node; with `key_hex`, on that libp2p key file instead of a
  // generated one.
  void StartNode(std::string_view key_hex = {}) {
    port_ = FreeNodePort();
    if (!key_hex.empty()) {
      ASSERT_TRUE(MkdirAll(dir_ / "data", 0700));
      ASSERT_TRUE(WriteFileAtomic(dir_ / "data/libp2p_ed25519.key", HexDecode(key_hex).value(), 0600));
    }
    ProcessOptions o;
    o.env = {{"PORT", std::to_string(port_)}, {"STORAGE_PATH", dir_ / "data"}};
    o.unset_env = {"STORAGE_GB", "ADMIN_TOKEN", "BOOTSTRAP_NODES"};
    o.cwd = dir_.Path();
    node_ = std::make_unique<Process>(NODE_BINARY, o);
    auto line = node_->WaitForLine("DHT node id: ", 20s);
    ASSERT_TRUE(line) << "the node did not log its peer ID";
    node_id_ = line->substr(line->find("DHT node id: ") + 13);
    if (key_hex.empty()) {
      ASSERT_TRUE(node_id_.starts_with("12D3KooW")) << *line;
    }
  }
  void TearDown() override {
    if (!node_) return;
    node_->Signal(SIGTERM);
    EXPECT_EQ(node_->Wait(20s), 0);
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> node_;
  std::string node_id_;
};

TEST_F(KestruneAgainstNode, PeerIdOfTheKeyFileIsTheLoggedNodeId) {
  Process tool(KESTRUNE_BIN, KestruneArgs({"peer-id", dir_ / "data/libp2p_ed25519.key"}));
  ASSERT_EQ(tool.Wait(10s), 0);
  EXPECT_EQ(tool.Stdout(), node_id_ + "\n");
}

TEST_F(KestruneAgainstNode, PingReachesTheNodeHost) {
  const std::string addr = "/ip4/127.0.0.1/tcp/" + std::to_string(port_ + 1) + "/p2p/" + node_id_;
  Process tool(KESTRUNE_BIN, KestruneArgs({"ping", addr, "--count", "2", "--timeout", "10"}));
  ASSERT_EQ(tool.Wait(30s), 0);
  const auto lines = SplitLines(tool.Stdout());
  ASSERT_EQ(lines.size(), 2u) << tool.Stdout();
  const std::regex rtt(R"(^pong from (\S+): seq=(\d) time=\d+\.\d{3} ms$)");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, rtt)) << lines[i];
    EXPECT_EQ(m[1], node_id_);
    EXPECT_EQ(m[2], std::to_string(i + 1));
  }
}

TEST_F(KestruneAgainstNode, PingFailsWithinItsTimeLimit) {
  struct Case {
    const char* what;
    std::string addr;
  } cases[] = {
      // Nothing listens on the node's HTTP port for libp2p: the upgrade fails.
      {"not libp2p", "/ip4/127.0.0.1/tcp/" + std::to_string(port_) + "/p2p/" + node_id_},
      // The right host, but the key proves another identity.
      {"wrong peer", "/ip4/127.0.0.1/tcp/" + std::to_string(port_ + 1) +
                         "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
      {"refused", "/ip4/127.0.0.1/tcp/" + std::to_string(FreeTcpPort()) + "/p2p/" + node_id_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Process tool(KESTRUNE_BIN, KestruneArgs({"ping", c.addr, "--count", "1", "--timeout", "3"}));
    EXPECT_EQ(tool.Wait(20s), 1);
    EXPECT_EQ(tool.Stdout(), "");
    EXPECT_FALSE(tool.Lines().empty());  // says why on standard error
  }
}

// A second node started with the first as bootstrap peer finds, through the
// DHT, that a client connected to the first is present there.
TEST_F(KestruneAgainstNode, PresenceIsFoundThroughABootstrappedNode) {
  const std::string a_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(port_ + 1) + "/p2p/" + node_id_;
  const Identity alice = Identity::Generate();
  ASSERT_TRUE(node_->WaitForLine("WebSocket API listening on", 20s));
  // The line comes just before the listener opens.
  std::unique_ptr<WsClient> client;
  ASSERT_TRUE(kestrune::testing::WaitFor(
      [&] {
        client = std::make_unique<WsClient>();
        return client->Connect(port_);
      },
      5s, 20ms));
  ASSERT_TRUE(client->Authenticate(alice));

  TempDir b_dir;
  const int b_port = FreeNodePort();
  ProcessOptions o;
  o.env = {{"PORT", std::to_string(b_port)}, {"STORAGE_PATH", b_dir / "data"}};
  o.unset_env = {"STORAGE_GB", "ADMIN_TOKEN", "BOOTSTRAP_NODES"};
  o.cwd = b_dir.Path();
  o.args = {"-bootstrap-peer", "nonsense", "-bootstrap-peer", a_addr, "-public-host", "127.0.0.1"};
  Process b(NODE_BINARY, o);
  auto id_line = b.WaitForLine("DHT node id: ", 20s);
  ASSERT_TRUE(id_line);
  const std::string b_id = id_line->substr(id_line->find("DHT node id: ") + 13);
  EXPECT_TRUE(b.WaitForLine("bootstrap-peer: bad multiaddr \"nonsense\": "));
  ASSERT_TRUE(b.WaitForLine("WebSocket API listening on", 20s));
  const auto b_lines = b.Lines();
  EXPECT_TRUE(std::none_of(b_lines.begin(), b_lines.end(),
                           [](const std::string& l) { return l.find("gossip bootstrap") != std::string::npos; }));

  const std::string b_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(b_port + 1) + "/p2p/" + b_id;
  const auto started = std::chrono::steady_clock::now();
  Process hosts(KESTRUNE_BIN, KestruneArgs({"dht", "providers", "/kestrune/presence/" + alice.key, "--peer", b_addr,
                                            "--timeout", "5"}));
  ASSERT_EQ(hosts.Wait(20s), 0) << ::testing::PrintToString(hosts.Lines());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(hosts.Stdout(), node_id_ + "\n");

  // Nobody is present under another key; a value nobody put is not found.
  Process none(KESTRUNE_BIN, KestruneArgs({"dht", "providers", "/kestrune/presence/nobody", "--peer", b_addr,
                                           "--timeout", "3"}));
  EXPECT_EQ(none.Wait(20s), 1);
  EXPECT_EQ(none.Stdout(), "");
  Process get(KESTRUNE_BIN, KestruneArgs({"dht", "get", "/kestrune/user/nobody", "--peer", b_addr, "--timeout", "3"}));
  EXPECT_EQ(get.Wait(20s), 1);
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(20s), 0);
}

// A backup of the mailbox taken while senders keep writing to offline
// recipients holds every envelope acknowledged before it began, and checks
// clean; the node goes on serving throughout.
TEST_F(KestruneAgainstNode, BackupOfTheLiveMailboxHoldsEveryAcknowledgedEnvelope) {
  ASSERT_TRUE(node_->WaitForLine("WebSocket API listening on", 20s));
  constexpr int kSenders = 4;
  std::vector<Identity> senders, recipients;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(Identity::Generate());
    recipients.push_back(Identity::Generate());
  }
  std::mutex mu;
  std::set<std::string> acked;  // ids whose send_ack has arrived
  std::atomic<int> total{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      WsClient c;
      if (!kestrune::testing::WaitFor([&] { return c.Connect(port_); }, 5s, 20ms) || !c.Authenticate(senders[i])) {
        return;
      }
      const auto receipt = MakeAcceptReceipt(recipients[i], senders[i].key, 1);
      for (int n = 0; !stop.load(); ++n) {
        protocol::SendMessage msg;
        const std::string id = "e" + std::to_string(i) + "-" + std::to_string(n);
        msg.envelope = MakeEnvelope(senders[i], recipients[i].key, id, NowSeconds());
        msg.accept_receipt = receipt;
        if (!c.Send(SendFrame(msg), 5s)) return;
        auto reply = c.Read(10s);
        if (!reply) return;
        if (*reply != R"({"type":"send_ack","payload":{"envelope_id":")" + id + R"("}})") continue;
        std::lock_guard lock(mu);
        acked.insert(id);
        ++total;
      }
    });
  }
  ASSERT_TRUE(kestrune::testing::WaitFor([&] { return total.load() >= 40; }, 30s)) << total.load();

  std::set<std::string> before;
  {
    std::lock_guard lock(mu);
    before = acked;
  }
  const std::string copy = dir_ / "messages-copy.db";
  Process backup(KESTRUNE_BIN, KestruneArgs({"db", "backup", dir_ / "data/messages.db", copy}));
  const auto status = backup.Wait(60s);
  // Writes go on after the copy: it was a snapshot, not a pause.
  const int at_copy = total.load();
  EXPECT_TRUE(kestrune::testing::WaitFor([&] { return total.load() >= at_copy + 20; }, 30s)) << total.load();
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_EQ(status, 0) << ::testing::PrintToString(backup.Lines());

  std::set<std::string> in_copy;
  {
    auto db = kv::ReadOnlyDb::Open(copy);
    ASSERT_TRUE(db) << db.error().Text();
    struct Ids final : kv::WalkVisitor {
      std::set<std::string>* ids;
      bool BeginBucket(std::string_view name, uint64_t) override { return name == "envelopes"; }
      void Visit(std::string_view, const kv::Entry& e) override {
        auto env = json::Decode<protocol::Envelope>(e.value);
        EXPECT_TRUE(env) << e.key;
        if (env) ids->insert(env->id);
      }
      void NotABucket(std::string_view name, const Error&) override { ADD_FAILURE() << name; }
    } visitor;
    visitor.ids = &in_copy;
    ASSERT_TRUE((*db)->Walk(visitor));
  }
  std::vector<std::string> lost;
  std::set_difference(before.begin(), before.end(), in_copy.begin(), in_copy.end(), std::back_inserter(lost));
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << before.size() << " missing, e.g. " << lost.front();

  Process check(KESTRUNE_BIN, KestruneArgs({"db", "check", copy}));
  ASSERT_EQ(check.Wait(30s), 0) << check.Stdout();
  EXPECT_EQ(check.Stdout(), "checked " + std::to_string(in_copy.size()) + " keys in 1 buckets: all decode\n");
  // The live file stays a store the tool reads, with the node still up.
  Process stats(KESTRUNE_BIN, KestruneArgs({"db", "stats", dir_ / "data/messages.db"}));
  ASSERT_EQ(stats.Wait(30s), 0);
  EXPECT_NE(stats.Stdout().find("\nenvelopes "), std::string::npos) << stats.Stdout();
  EXPECT_TRUE(node_->Running());
}

// A key file of any type the libp2p key encoding supports runs the node: its
// host signs its Noise handshakes with that key. (Ed25519, the first test key,
// is what the node generates, covered above.)
class KestruneAgainstNodeWithKey : public KestruneAgainstNode,
                                   public ::testing::WithParamInterface<p2p::testing::TestKey> {
 protected:
  void SetUp() override { StartNode(GetParam().private_hex); }
};

TEST_P(KestruneAgainstNodeWithKey, RunsWithThatIdentity) {
  EXPECT_EQ(node_id_, GetParam().peer_id);
  Process id_tool(KESTRUNE_BIN, KestruneArgs({"peer-id", dir_ / "data/libp2p_ed25519.key"}));
  ASSERT_EQ(id_tool.Wait(10s), 0);
  EXPECT_EQ(id_tool.Stdout(), node_id_ + "\n");
  const std::string addr = "/ip4/127.0.0.1/tcp/" + std::to_string(port_ + 1) + "/p2p/" + node_id_;
  Process ping(KESTRUNE_BIN, KestruneArgs({"ping", addr, "--count", "1", "--timeout", "10"}));
  EXPECT_EQ(ping.Wait(30s), 0) << ping.Stdout();
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, KestruneAgainstNodeWithKey,
                         ::testing::ValuesIn(std::begin(p2p::testing::kTestKeys) + 1, std::end(p2p::testing::kTestKeys)),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::testing
