#include "cmd/node/keys.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "lib/base/file.h"
#include "lib/base/test_dir.h"

namespace kestrune::node {
namespace {

using testing::FileMode;

class KeysTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) { return dir_ / name; }
  testing::TempDir dir_;
};

TEST_F(KeysTest, TurnSecretKeepsLongFilesAndReplacesShortOnes) {
  const auto p = Path("turn_auth_secret");
  auto fresh = LoadOrCreateTurnSecret(p);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 32u);
  EXPECT_EQ(FileMode(p), 0600u);
  EXPECT_EQ(*LoadOrCreateTurnSecret(p), *fresh);

  const Bytes forty(40, 7);
  ASSERT_TRUE(WriteFileAtomic(p, forty, 0600));
  EXPECT_EQ(*LoadOrCreateTurnSecret(p), forty);

  ASSERT_TRUE(WriteFileAtomic(p, Bytes(31, 7), 0644));
  chmod(p.c_str(), 0640);
  auto replaced = LoadOrCreateTurnSecret(p);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 32u);
  EXPECT_NE(*replaced, Bytes(32, 7));
  EXPECT_EQ(*ReadFile(p), *replaced);
  EXPECT_EQ(FileMode(p), 0640u);  // an overwritten file keeps its mode
}

TEST_F(KeysTest, NodeSignerIsCreatedOnceAndNeverReplaced) {
  const auto p = Path("node_ed25519.key");
  auto first = LoadOrCreateNodeSigner(p);
  ASSERT_TRUE(first);
  EXPECT_EQ(FileMode(p), 0600u);
  auto second = LoadOrCreateNodeSigner(p);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_TRUE(std::equal(first->public_key.begin(), first->public_key.end(), first->private_key.begin() + 32));

  const Bytes seed(32, 1);
  ASSERT_TRUE(WriteFileAtomic(p, seed, 0600));
  auto bad = LoadOrCreateNodeSigner(p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "node key len = 32, want 64");
  EXPECT_EQ(*ReadFile(p), seed);

  const auto d = Path("dir_key");
  mkdir(d.c_str(), 0700);
  auto unreadable = LoadOrCreateNodeSigner(d);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text(), "read node key: read " + d + ": is a directory");
}

TEST_F(KeysTest, Libp2pKeyIsKeptWhenValidAndReplacedWhenDamaged) {
  const auto p = Path("libp2p_ed25519.key");
  auto first = LoadOrCreateLibp2pKey(p);
  ASSERT_TRUE(first);
  EXPECT_EQ(ReadFile(p)->size(), 68u);
  EXPECT_EQ(FileMode(p), 0600u);
  EXPECT_EQ(LoadOrCreateLibp2pKey(p)->Data(), first->Data());

  for (const Bytes& damaged : {Bytes{}, Bytes(68, 0xAB)}) {
    ASSERT_TRUE(WriteFileAtomic(p, damaged, 0600));
    auto replaced = LoadOrCreateLibp2pKey(p);
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->Data(), first->Data());
    EXPECT_EQ(*ReadFile(p), replaced->Marshal());
  }
}

// Runs `fn` in a child process whose files may not grow past `limit` bytes,
// so a key write fails part-way as it would when the disk fills or the node
// dies mid-write. Returns whether `fn` reported success.
bool RunWithFileSizeLimit(rlim_t limit, const std::function<bool()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);  // write() then fails with EFBIG instead of killing
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A write that fails part-way leaves the key file as it was (missing, or its
// old content), never a truncated key that would stop every later start.
TEST_F(KeysTest, InterruptedWriteLeavesTheOldFileWhole) {
  struct Case {
    const char* name;
    std::optional<Bytes> before;  // nullopt: no file yet
    std::function<bool(const std::string&)> load;
  };
  const Case cases[] = {
      {"node_ed25519.key", std::nullopt, [](const std::string& p) { return LoadOrCreateNodeSigner(p).has_value(); }},
      {"turn_auth_secret", Bytes(31, 7), [](const std::string& p) { return LoadOrCreateTurnSecret(p).has_value(); }},
      {"libp2p_ed25519.key", Bytes(68, 0xAB), [](const std::string& p) { return LoadOrCreateLibp2pKey(p).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = Path(c.name);
    if (c.before) {
      ASSERT_TRUE(WriteFileAtomic(p, *c.before, 0640));
    }
    EXPECT_FALSE(RunWithFileSizeLimit(10, [&] { return c.load(p); }));
    if (c.before) {
      EXPECT_EQ(*ReadFile(p), *c.before);
      EXPECT_EQ(FileMode(p), 0640u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(p));
    }
    // The next start gets a complete key.
    EXPECT_TRUE(c.load(p));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 3);  // no temporary files left
}

// A temporary file left by a crash between writing and renaming is ignored
// and removed; the key beside it is used as it is.
TEST_F(KeysTest, LeftoverTemporaryFileIsIgnoredAndRemoved) {
  const auto p = Path("node_ed25519.key");
  auto first = LoadOrCreateNodeSigner(p);
  ASSERT_TRUE(first);
  const std::string leftover = p + ".tmp";
  ASSERT_TRUE(WriteFileAtomic(leftover, Bytes(10, 1), 0644));
  auto again = LoadOrCreateNodeSigner(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->private_key, first->private_key);
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

}  // namespace
}  // namespace kestrune::node
