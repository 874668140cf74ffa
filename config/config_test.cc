#include "config/config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace kestrune::config {
namespace {

TEST(ParseInt, AcceptsTheLenientForms) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"8765", 8765},   {"+7", 7},        {"-42", -42},     {"0x1F", 31},      {"0o17", 15},
      {"017", 15},      {"0b101", 5},     {"1_000", 1000},  {"0", 0},          {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
      {"", std::nullopt}, {"abc", std::nullopt}, {" 1", std::nullopt}, {"1.5", std::nullopt},
      {"_1", std::nullopt}, {"1__0", std::nullopt}, {"08", std::nullopt}, {"0x", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseInt(in), want) << in;
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cfgtest-XXXXXX";
    dir_ = mkdtemp(tmpl);
    file_ = dir_ + "/config.yaml";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void WriteFile(const std::string& text) { std::ofstream(file_) << text; }
  Result<Config> LoadWith(std::map<std::string, std::string> env) {
    return Load([env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    }, file_);
  }
  std::string dir_, file_;
};

TEST_F(LoadTest, DefaultsThenFileThenEnvironment) {
  auto d = LoadWith({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, 8765);
  EXPECT_EQ(d->storage_path, "./data");
  EXPECT_EQ(d->storage_gb, 10);

  WriteFile("port: 7000\nStorage_Path: /srv/relay\nstorage_gb: \"20\"\nbootstrap_nodes: [a, b]\nother: 1\n");
  auto f = LoadWith({});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->port, 7000);
  EXPECT_EQ(f->storage_path, "/srv/relay");
  EXPECT_EQ(f->storage_gb, 20);

  auto e = LoadWith({{"PORT", "7100"}, {"STORAGE_GB", "0x10"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->port, 7100);
  EXPECT_EQ(e->storage_gb, 16);
  EXPECT_EQ(e->storage_path, "/srv/relay");
}

TEST_F(LoadTest, UnreadableFileIsIgnoredButBadValuesFail) {
  WriteFile("port: [unclosed\n");
  auto r = LoadWith({{"PORT", "9000"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->port, 9000);

  auto bad_env = LoadWith({{"PORT", "abc"}});
  ASSERT_FALSE(bad_env);
  EXPECT_NE(bad_env.error().Text().find("port"), std::string::npos);

  WriteFile("port: eighty\n");
  EXPECT_FALSE(LoadWith({}));
  WriteFile("storage_path: [a, b]\n");
  EXPECT_FALSE(LoadWith({}));
}

// A file the operator named (-config) must be there and parse; the same
// problems in the default file leave the defaults.
TEST_F(LoadTest, NamedFileMustExistAndParse) {
  auto required = [&] { return Load([](const std::string&) { return std::optional<std::string>(); }, file_, true); };
  const std::pair<const char*, const char*> bad[] = {
      {nullptr, "cannot read"},
      {"port: [unclosed\n", "config.yaml"},
      {"- just\n- a list\n", "not a mapping"},
  };
  for (const auto& [text, error_has] : bad) {
    SCOPED_TRACE(text ? text : "(missing)");
    std::filesystem::remove(file_);
    if (text) WriteFile(text);
    auto r = required();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(error_has), std::string::npos) << r.error().Text();
    EXPECT_TRUE(LoadWith({}));
  }
  WriteFile("");
  EXPECT_TRUE(required());
  WriteFile("port: 7001\n");
  auto good = required();
  ASSERT_TRUE(good);
  EXPECT_EQ(good->port, 7001);
}

ParsedArgs Parse(std::vector<const char*> args) { return ParseArgs(args); }

TEST(ParseArgs, OptionForms) {
  auto p = Parse({"-wakegate-url", "http://w/wake", "--push-db=p.db", "-gossip-port=7", "--turn-min-port", "100",
                  "-bootstrap-peer", "/ip4/1.2.3.4/tcp/1", "--bootstrap-peer=a,b", "rest", "-unknown"});
  ASSERT_EQ(p.action, ParsedArgs::Action::kRun) << p.error;
  EXPECT_EQ(p.options.wakegate_url, "http://w/wake");
  EXPECT_EQ(p.options.push_db, "p.db");
  EXPECT_EQ(p.options.gossip_port, 7);
  EXPECT_EQ(p.options.turn_min_port, 100);
  EXPECT_EQ(p.options.turn_max_port, 49200);
  EXPECT_EQ(p.options.admin_addr, "127.0.0.1:8768");
  EXPECT_EQ(p.options.storage_reserve_mb, 1024);
  EXPECT_EQ(p.options.db_budget_mb, 0);
  EXPECT_EQ(Parse({"-storage-reserve-mb=0", "-db-budget-mb", "64"}).options.db_budget_mb, 64);
  EXPECT_EQ(p.options.bootstrap_peers, (std::vector<std::string>{"/ip4/1.2.3.4/tcp/1", "a,b"}));

  EXPECT_EQ(Parse({"-admin-addr="}).options.admin_addr, "");
  EXPECT_EQ(p.options.config_file, "");
  EXPECT_EQ(Parse({"-config", "/etc/kestrune/config.yaml"}).options.config_file, "/etc/kestrune/config.yaml");
  EXPECT_EQ(Parse({"--", "-unknown"}).action, ParsedArgs::Action::kRun);

  // A switch takes no separate value: what follows is the next argument.
  EXPECT_FALSE(p.options.turn_allow_loopback_peers);
  auto sw = Parse({"-turn-allow-loopback-peers", "-push-db", "q.db"});
  EXPECT_TRUE(sw.options.turn_allow_loopback_peers);
  EXPECT_EQ(sw.options.push_db, "q.db");
  EXPECT_TRUE(Parse({"--turn-allow-loopback-peers=true"}).options.turn_allow_loopback_peers);
  EXPECT_FALSE(Parse({"-turn-allow-loopback-peers=0"}).options.turn_allow_loopback_peers);
  EXPECT_EQ(Parse({"-turn-allow-loopback-peers=yes"}).action, ParsedArgs::Action::kBadUsage);
  EXPECT_EQ(Parse({"-", "-unknown"}).action, ParsedArgs::Action::kRun);
}

TEST(ParseArgs, HelpVersionAndErrors) {
  const std::pair<std::vector<const char*>, ParsedArgs::Action> cases[] = {
      {{"-h"}, ParsedArgs::Action::kHelp},
      {{"--help"}, ParsedArgs::Action::kHelp},
      {{"-port=1", "-h"}, ParsedArgs::Action::kBadUsage},  // port is not an option
      {{"--version"}, ParsedArgs::Action::kVersion},
      {{"-nope"}, ParsedArgs::Action::kBadUsage},
      {{"-gossip-port", "x1"}, ParsedArgs::Action::kBadUsage},
      {{"-gossip-port"}, ParsedArgs::Action::kBadUsage},
      {{"---push-db=x"}, ParsedArgs::Action::kBadUsage},
      {{"-=x"}, ParsedArgs::Action::kBadUsage},
      {{"-db-budget-mb=-1"}, ParsedArgs::Action::kBadUsage},
      {{"-storage-reserve-mb", "-5"}, ParsedArgs::Action::kBadUsage},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(Parse(args).action, want) << args[0];
  }
  EXPECT_EQ(Parse({"-nope"}).error, "flag provided but not defined: -nope");
  EXPECT_EQ(Parse({"-gossip-port", "x1"}).error, "invalid value \"x1\" for flag -gossip-port: parse error");
  EXPECT_EQ(Parse({"-db-budget-mb=-1"}).error, "invalid value \"-1\" for flag -db-budget-mb: must not be negative");
  EXPECT_EQ(Parse({"-deliver-inflight-mb", "8"}).error,
            "invalid value \"8\" for flag -deliver-inflight-mb: must be between 16 and 1048576");
  EXPECT_EQ(Parse({"-dht-max-providers=0"}).error, "invalid value \"0\" for flag -dht-max-providers: must be at least 1");
  EXPECT_EQ(Parse({"-sfu-max-participants=-3"}).error,
            "invalid value \"-3\" for flag -sfu-max-participants: must not be negative");
  EXPECT_NE(Usage("node").find("-bootstrap-peer value"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::config
