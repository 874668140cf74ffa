#include "cmd/node/keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/base/file.h"

namespace kestrune::node {
namespace {

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keystest-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) { return dir_ + "/" + name; }
  static mode_t Mode(const std::string& p) {
    struct stat sb {};
    stat(p.c_str(), &sb);
    return sb.st_mode & 0777;
  }
  std::string dir_;
};

TEST_F(KeysTest, TurnSecretKeepsLongFilesAndReplacesShortOnes) {
  const auto p = Path("turn_auth_secret");
  auto fresh = LoadOrCreateTurnSecret(p);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 32u);
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(*LoadOrCreateTurnSecret(p), *fresh);

  const Bytes forty(40, 7);
  ASSERT_TRUE(WriteFile(p, forty, 0600));
  EXPECT_EQ(*LoadOrCreateTurnSecret(p), forty);

  ASSERT_TRUE(WriteFile(p, Bytes(31, 7), 0644));
  chmod(p.c_str(), 0640);
  auto replaced = LoadOrCreateTurnSecret(p);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 32u);
  EXPECT_NE(*replaced, Bytes(32, 7));
  EXPECT_EQ(*ReadFile(p), *replaced);
  EXPECT_EQ(Mode(p), 0640u);  // an overwritten file keeps its mode
}

TEST_F(KeysTest, NodeSignerIsCreatedOnceAndNeverReplaced) {
  const auto p = Path("node_ed25519.key");
  auto first = LoadOrCreateNodeSigner(p);
  ASSERT_TRUE(first);
  EXPECT_EQ(Mode(p), 0600u);
  auto second = LoadOrCreateNodeSigner(p);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_TRUE(std::equal(first->public_key.begin(), first->public_key.end(), first->private_key.begin() + 32));

  const Bytes seed(32, 1);
  ASSERT_TRUE(WriteFile(p, seed, 0600));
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
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(LoadOrCreateLibp2pKey(p)->Data(), first->Data());

  for (const Bytes& damaged : {Bytes{}, Bytes(68, 0xAB)}) {
    ASSERT_TRUE(WriteFile(p, damaged, 0600));
    auto replaced = LoadOrCreateLibp2pKey(p);
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->Data(), first->Data());
    EXPECT_EQ(*ReadFile(p), replaced->Marshal());
  }
}

}  // namespace
}  // namespace kestrune::node
