// kestrune db against files the node's own stores wrote: check agrees with
// every store's writes, finds planted values that do not decode, and every
// subcommand refuses what is no store.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/backup/store.h"
#include "internal/banlist/store.h"
#include "internal/channelsubs/store.h"
#include "internal/fedpeers/store.h"
#include "internal/homenode/store.h"
#include "internal/media/store.h"
#include "internal/push/store.h"
#include "lib/base/test_dir.h"
#include "lib/json/codec.h"
#include "lib/kv/kv.h"
#include "tests/support/client_records.h"

namespace kestrune::testing {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs `kestrune <args>` (arguments shell-quoted by the caller).
ToolRun Kestrune(const TempDir& dir, const std::string& args) {
  const std::string out = dir / "tool.out", err = dir / "tool.err";
  const std::string cmd = std::string("'") + KESTRUNE_BIN + "' " + args + " >'" + out + "' 2>'" + err + "' </dev/null";
  const int st = std::system(cmd.c_str());
  ToolRun r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  return r;
}

std::string Q(const std::string& s) { return "'" + s + "'"; }

Status PutRaw(const std::string& path, std::string_view bucket, std::string_view key, std::string_view value) {
  auto db = kv::Db::Open(path);
  if (!db) return db.error();
  if (auto st = (*db)->EnsureBuckets({bucket}); !st) return st;
  return (*db)->Update([&](kv::Txn& t) { return t.Put(bucket, key, value); });
}

class KestruneDb : public ::testing::Test {
 protected:
  // messages.db as the mailbox writes it; misc.db with what six more stores
  // write, and a bucket none of them knows.
  void SetUp() override {
    const Identity alice = Identity::Generate(), bob = Identity::Generate();
    {
      auto mailbox = homenode::Store::Open(messages_);
      ASSERT_TRUE(mailbox) << mailbox.error().Text();
      ASSERT_TRUE((*mailbox)->Put(MakeEnvelope(alice, bob.key, "c1", 1700000000), false));
      ASSERT_TRUE((*mailbox)->Put(MakeEnvelope(alice, bob.key, "r1", -5), true));
      ASSERT_TRUE((*mailbox)->Put(MakeEnvelope(bob, alice.key, "c2", 0), false));
      (void)(*mailbox)->Close();
    }
    auto db = kv::Db::Open(misc_);
    ASSERT_TRUE(db) << db.error().Text();
    kv::Db& d = **db;
    backup::Record rec;
    rec.owner_pub.assign(32, 7);
    rec.blob = {1, 2, 3};
    rec.ts_ms = 1700000000000;
    rec.sig_b64 = "c2ln";
    ASSERT_TRUE((*backup::Store::New(d))->Put(rec));
    ASSERT_TRUE((*banlist::Store::New(d))->Ban(alice.key, "spam"));
    ASSERT_TRUE((*push::Store::New(d))->Register(alice.key, "phone", push::TokenRecord{"tok", "ios", 1}));
    const Bytes blob = {9, 8, 7, 6, 5};
    ASSERT_TRUE((*media::Store::New(d, media::kDefaultLimit))->Put(alice.key, MediaId("blob"), blob, 1700000000));
    ASSERT_TRUE((*channelsubs::Store::New(d))->Subscribe("chan", bob.key));
    fedpeers::Neighbor n;
    n.peer_id = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
    n.addrs = {"/ip4/127.0.0.1/tcp/4001"};
    n.direction = "out";
    n.state = "pending";
    ASSERT_TRUE((*fedpeers::Store::New(d))->Put(n));
    ASSERT_TRUE(d.EnsureBuckets({"mystery"}));
    ASSERT_TRUE(d.Update([](kv::Txn& t) { return t.Put("mystery", "k", "\x01 whatever"); }));
  }

  TempDir dir_;
  const std::string messages_ = dir_ / "messages.db";
  const std::string misc_ = dir_ / "misc.db";
};

TEST_F(KestruneDb, CheckPassesOnWhatTheStoresWrote) {
  ToolRun r = Kestrune(dir_, "db check " + Q(messages_));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "checked 3 keys in 1 buckets: all decode\n");

  r = Kestrune(dir_, "db check " + Q(misc_));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "unknown bucket \"mystery\" (1 keys): not checked\n"
            "checked 7 keys in 7 buckets: all decode\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(KestruneDb, CheckReportsEachEntryThatDoesNotDecode) {
  ASSERT_TRUE(PutRaw(messages_, "envelopes", std::string("bob/C/\x01\xff\"x", 10), "{not json"));
  // A whole envelope under a key the mailbox would not give it.
  const Identity carol = Identity::Generate();
  ASSERT_TRUE(PutRaw(messages_, "envelopes", "carol/C/0-wrong", json::Encode(MakeEnvelope(carol, "carol", "e9", 3))));
  ASSERT_TRUE(PutRaw(misc_, "backup", std::string(32, 'k'), "short"));

  ToolRun r = Kestrune(dir_, "db check " + Q(messages_));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string escaped = R"(bucket "envelopes" key "bob/C/\x01\xff\"x": envelope: )";
  EXPECT_NE(r.out.find(escaped), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bucket \"envelopes\" key \"carol/C/0-wrong\": key is not the envelope's to/class/ts-id "
                       "\"carol/C/00000000000000000003-e9\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("checked 5 keys in 1 buckets: 2 do not decode\n")) << r.out;

  r = Kestrune(dir_, "db check " + Q(misc_));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("bucket \"backup\" key \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\": backup: short record\n"),
            std::string::npos)
      << r.out;
}

TEST_F(KestruneDb, StatsCountKeysAndBytesPerBucket) {
  ToolRun r = Kestrune(dir_, "db stats " + Q(misc_));
  ASSERT_EQ(r.status, 0) << r.err;
  // "mystery": one 1-byte key, one 10-byte value.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\nmystery +1 +11 +1 +10 +1 +0 +1 +0\n)"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n\(directory\) +8 )"))) << r.out;
  EXPECT_NE(r.out.find("file          " + misc_ + "\n"), std::string::npos) << r.out;

  r = Kestrune(dir_, "db stats --json " + Q(misc_));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"({"name":"mystery","keys":1,"key_bytes":1,"value_bytes":10,"depth":1,)"),
            std::string::npos)
      << r.out;
}

TEST_F(KestruneDb, BackupNeverReplacesItsDestination) {
  const std::string dest = dir_ / "copy.db";
  ToolRun r = Kestrune(dir_, "db backup " + Q(messages_) + " " + Q(dest));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Kestrune(dir_, "db check " + Q(dest)).out, "checked 3 keys in 1 buckets: all decode\n");

  const std::string before = ReadAll(dest);
  r = Kestrune(dir_, "db backup " + Q(misc_) + " " + Q(dest));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrune db backup: " + dest + ": destination exists\n");
  EXPECT_EQ(ReadAll(dest), before);
}

TEST_F(KestruneDb, EverySubcommandRefusesWhatIsNoStore) {
  const std::string store = ReadAll(messages_);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_GT(store.size(), 3 * page);
  const std::string missing = dir_ / "missing.db", directory = dir_ / "dir.db", empty = dir_ / "empty.db",
                    text = dir_ / "text.db", truncated = dir_ / "truncated.db";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  std::ofstream(empty, std::ios::binary) << "";
  std::ofstream(text, std::ios::binary) << "envelopes: none\n";
  std::ofstream(truncated, std::ios::binary) << store.substr(0, store.size() - page);
  for (const std::string& file : {missing, directory, empty, text, truncated}) {
    for (const std::string sub : {"stats", "check", "backup"}) {
      SCOPED_TRACE(sub + " " + file);
      const std::string args = "db " + sub + " " + Q(file) + (sub == "backup" ? " " + Q(dir_ / "out.db") : "");
      ToolRun r = Kestrune(dir_, args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with("kestrune db " + sub + ": ")) << r.err;
      EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  EXPECT_EQ(access((dir_ / "out.db").c_str(), F_OK), -1);
}

TEST(KestruneDbUsage, ExitCodes) {
  TempDir dir;
  struct Case {
    std::string args;
    int status;
  } cases[] = {
      {"db", 2},
      {"db frob x.db", 2},
      {"db stats", 2},
      {"db stats a.db b.db", 2},
      {"db check --json a.db", 2},
      {"db backup a.db", 2},
      {"db backup a.db b.db c.db", 2},
      {"db stats --bogus a.db", 2},
      {"db --help", 0},
      {"db check --help", 0},
  };
  for (const auto& c : cases) {
    ToolRun r = Kestrune(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "") << c.args;
      EXPECT_NE(r.err.find("usage: kestrune db"), std::string::npos) << c.args;
    }
  }
}

}  // namespace
}  // namespace kestrune::testing
