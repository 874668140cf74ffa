// Starts the real node binary and checks what an operator sees: exit codes,
// log lines, and the files it leaves in the storage directory.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "lib/base/file.h"
#include "tests/support/process.h"

namespace kestrune::testing {
namespace {

// Runs the node binary in a temporary working directory and judges it from outside, by exit
// status, output and files. Tests that need a complete run go through RunOnce, which starts the
// node, waits for its log line, stops it and hands back the log; the others hold the process
// themselves to send signals or to see it fail. The directory lasts for one test, so successive
// runs within a test see each other's files, while separate tests share nothing. Options given by
// a test take precedence over the port chosen here.
class NodeStartup : public ::testing::Test {
 protected:
  ProcessOptions Opts(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    // Never the default ports: suites run in parallel.
    o.env.emplace("PORT", std::to_string(FreeNodePort()));
    // Keeps settings of the shell that runs the suite out of the node; a test that wants one of
    // these passes it through env.
    o.unset_env = {"PORT", "STORAGE_PATH", "STORAGE_GB", "ADMIN_TOKEN", "BOOTSTRAP_NODES"};
    // Relative paths such as "config.yaml", "data" and "from-env/nested" resolve here, which is
    // why the tests look for them under dir_.
    o.cwd = dir_.Path();
    return o;
  }
  std::unique_ptr<Process> Start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    return std::make_unique<Process>(NODE_BINARY, Opts(std::move(args), std::move(env)));
  }
  // Starts a node, waits until it is up, stops it with SIGTERM and returns
  // its log lines.
  std::vector<std::string> RunOnce(std::map<std::string, std::string> env = {}) {
    auto node = Start({}, std::move(env));
    EXPECT_TRUE(node->WaitForLine("admin UI disabled"));
    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(), 0);
    return node->Lines();
  }
  TempDir dir_;
};

TEST_F(NodeStartup, CommandLineExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* stderr_has;
  };
  // Options work with one dash or two, but the messages name them with one: "--gossip-port" is
  // reported as "-gossip-port".
  const Case cases[] = {
      {{"-h"}, 0, "Usage of"},
      {{"--help"}, 0, "-bootstrap-peer value"},
      {{"-no-such-option"}, 2, "flag provided but not defined: -no-such-option"},
      {{"--gossip-port", "twelve"}, 2, "invalid value \"twelve\" for flag -gossip-port"},
      {{"-turn-min-port"}, 2, "flag needs an argument: -turn-min-port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Process p(NODE_BINARY, Opts(c.args));
    EXPECT_EQ(p.Wait(), c.code);
    // The process has already ended, so the short wait only has to cover output it wrote before
    // exiting.
    EXPECT_TRUE(p.WaitForLine(c.stderr_has, std::chrono::milliseconds(100)));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));  // nothing was started
  }
  Process v(NODE_BINARY, Opts({"--version"}));
  EXPECT_EQ(v.Wait(), 0);
  EXPECT_NE(v.Stdout().find("kestrune node "), std::string::npos);
}

TEST_F(NodeStartup, FirstStartCreatesKeysAndSecondStartReusesThem) {
  const auto first = RunOnce();
  // The whole line has to match, so a line without a timestamp, or with nothing after it, fails.
  const std::regex line_format(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+$)");
  for (const auto& l : first) EXPECT_TRUE(std::regex_match(l, line_format)) << l;
  EXPECT_EQ(std::count_if(first.begin(), first.end(),
                          [](const std::string& l) { return l.ends_with(" shutting down..."); }),
            1);

  EXPECT_EQ(FileMode(dir_ / "data"), 0700u);
  for (const char* f : {"libp2p_ed25519.key", "node_ed25519.key", "turn_auth_secret"}) {
    EXPECT_EQ(FileMode(dir_ / "data/" + f), 0600u) << f;
  }
  // libp2p's protobuf encoding puts four bytes of field tags, key type and length before the
  // 64-byte Ed25519 key, giving 68; the node's own key is stored as the bare 64 bytes.
  EXPECT_EQ(ReadFile(dir_ / "data/libp2p_ed25519.key")->size(), 68u);
  EXPECT_EQ(ReadFile(dir_ / "data/node_ed25519.key")->size(), 64u);
  EXPECT_EQ(ReadFile(dir_ / "data/turn_auth_secret")->size(), 32u);
  // Five databases in the storage directory, the eight named by options in
  // the working directory.
  for (const char* f : {"messages.db", "prekeys.db", "invites.db", "revocations.db", "backup.db"}) {
    EXPECT_EQ(FileMode(dir_ / "data/" + f), 0600u) << f;
  }
  for (const char* f : {"relay_push.db", "relay_media.db", "groups.db", "channels.db", "relay_users.db",
                        "relay_fedqueue.db", "relay_bans.db", "relay_neighbors.db"}) {
    EXPECT_EQ(FileMode(dir_ / f), 0600u) << f;
  }

  // Gives the rest of the first line containing the prefix, or an empty string if there is none.
  // The checks on the first run's values matter for that reason: without them, two missing lines
  // would compare as equal.
  auto after = [](const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines) {
      if (auto at = l.find(prefix); at != std::string::npos) return l.substr(at + prefix.size());
    }
    return std::string();
  };
  const std::string pub = after(first, "node signer pubkey: ");
  // 32 key bytes are 256 bits, which take 43 base64 characters without padding.
  EXPECT_EQ(pub.size(), 43u);
  const std::string peer_id = after(first, "DHT node id: ");
  EXPECT_TRUE(peer_id.starts_with("12D3KooW")) << peer_id;
  const auto libp2p_key = *ReadFile(dir_ / "data/libp2p_ed25519.key");

  const auto second = RunOnce();
  EXPECT_EQ(after(second, "node signer pubkey: "), pub);
  EXPECT_EQ(after(second, "DHT node id: "), peer_id);
  EXPECT_EQ(*ReadFile(dir_ / "data/libp2p_ed25519.key"), libp2p_key);
}

TEST_F(NodeStartup, StorageLocationFollowsFileThenEnvironment) {
  std::ofstream(dir_ / "config.yaml") << "storage_path: from-file\n";
  RunOnce();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "from-file/node_ed25519.key"));

  // config.yaml from the first run is still in place, so this also shows the environment winning
  // over the file.
  RunOnce({{"STORAGE_PATH", "from-env/nested"}});
  EXPECT_TRUE(std::filesystem::exists(dir_ / "from-env/nested/node_ed25519.key"));

  std::ofstream(dir_ / "config.yaml") << "storage_path: [broken\n";  // unparsable: ignored
  RunOnce();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data/node_ed25519.key"));
}

TEST_F(NodeStartup, FatalStartupErrorsExitWithStatus1) {
  // A plain file where a parent directory is needed makes mkdir fail even for root, which a
  // permission bit would not.
  std::ofstream(dir_ / "blocker") << "a file, not a directory";
  ASSERT_TRUE(MkdirAll(dir_ / "short", 0700));
  ASSERT_TRUE(WriteFileAtomic(dir_ / "short/node_ed25519.key", Bytes(32, 1), 0600));
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {{{"STORAGE_PATH", "blocker/data"}}, "mkdir storage: mkdir blocker: not a directory"},
      {{{"STORAGE_PATH", "short"}}, "node signer: node key len = 32, want 64"},
      {{{"PORT", "eighty"}}, "config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto node = Start({}, c.env);
    EXPECT_EQ(node->Wait(), 1);
    EXPECT_TRUE(node->WaitForLine(c.message, std::chrono::milliseconds(100)));
  }
  EXPECT_EQ(ReadFile(dir_ / "short/node_ed25519.key")->size(), 32u);  // never replaced
}

TEST_F(NodeStartup, GarbageLibp2pKeyIsReplaced) {
  ASSERT_TRUE(MkdirAll(dir_ / "data", 0700));
  // 100 bytes differs from the valid size of 68, so the size alone shows that the file was
  // rewritten. A node key of the wrong length is treated the opposite way: it stops the start and
  // is left as it was.
  const Bytes garbage(100, 0x5a);
  ASSERT_TRUE(WriteFileAtomic(dir_ / "data/libp2p_ed25519.key", garbage, 0600));
  RunOnce();
  auto now = ReadFile(dir_ / "data/libp2p_ed25519.key");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->size(), 68u);
}

TEST_F(NodeStartup, SecondSignalDuringShutdownIsIgnored) {
  auto node = Start();
  ASSERT_TRUE(node->WaitForLine("admin UI disabled"));
  // Sent back to back, without waiting for the shutdown to begin. Exit status 0 shows that no
  // later signal killed the process, and the single log line that the shutdown was not entered
  // twice.
  node->Signal(SIGINT);
  node->Signal(SIGTERM);
  node->Signal(SIGINT);
  EXPECT_EQ(node->Wait(), 0);
  const auto lines = node->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with(" shutting down..."); }),
            1);
}

}  // namespace
}  // namespace kestrune::testing
