#include "internal/banlist/store.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/crypto/test_keys.h"
#include "lib/base/test_dir.h"

namespace kestrune::banlist {
namespace {

TEST(BanList, BanReplacesListsAndLifts) {
  kestrune::testing::TempDir dir;
  auto db = kv::Db::Open(dir / "bans.db").value();
  ManualClock clock;
  auto store = Store::New(*db, clock).value();

  EXPECT_FALSE(store->IsBanned("alice").value());
  ASSERT_TRUE(store->Ban("alice", "spam"));
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(store->Ban("alice", "more spam"));  // a second ban updates reason and time
  ASSERT_TRUE(store->Ban("bob", "<img src=x>"));
  ASSERT_TRUE(db->Update([](kv::Txn& txn) { return txn.Put(kBucket, "broken", "{"); }));

  EXPECT_TRUE(store->IsBanned("alice").value());
  EXPECT_TRUE(store->IsBanned("broken").value());  // the key is what counts
  EXPECT_EQ(store->Count().value(), 3u);
  std::optional<std::string> stored;
  ASSERT_TRUE(db->View([&](kv::Txn& txn) -> Status {
    auto v = txn.Get(kBucket, "alice");
    if (v && *v) stored = std::string(**v);
    return Ok();
  }));
  EXPECT_EQ(stored, R"({"pubkey":"alice","reason":"more spam","bannedAt":1700000005000})");
  auto list = store->List().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].pubkey, "alice");
  EXPECT_EQ(list[1].reason, "<img src=x>");

  ASSERT_TRUE(store->Unban("alice"));
  ASSERT_TRUE(store->Unban("nobody"));
  EXPECT_FALSE(store->IsBanned("alice").value());
  EXPECT_EQ(store->Count().value(), 2u);
}

// Bans written before keys were checked: other spellings of a key move to
// its key text (an existing ban there wins), and what names no key goes.
TEST(BanList, OpeningRewritesBansToKeyTexts) {
  kestrune::testing::TempDir dir;
  auto db = kv::Db::Open(dir / "bans.db").value();
  const Bytes raw(32, 0xfb);
  const std::string key = Base64UrlEncode(raw), other = crypto::testing::TestKey(3).pub_b64,
                    third = crypto::testing::TestKey(4).pub_b64;
  ASSERT_TRUE(db->EnsureBuckets({kBucket}));
  auto put = [&](const std::string& k, const std::string& reason) {
    ASSERT_TRUE(db->Update([&](kv::Txn& txn) { return txn.Put(kBucket, k, json::Encode(Record{k, reason, 7})); }));
  };
  put(Base64StdEncode(raw), "standard");  // "+/v7…=": the key, padded, in the other alphabet
  put(other + "=", "padded");
  put(other, "already");
  put(third, "kept");
  put("mallory", "no key");
  auto store = Store::New(*db).value();

  auto list = store->List().value();
  std::map<std::string, std::string> reasons;
  for (const auto& r : list) reasons[r.pubkey] = r.reason;
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{key, "standard"}, {other, "already"}, {third, "kept"}}));
  EXPECT_TRUE(store->IsBanned(key).value());
  EXPECT_EQ(store->Count().value(), 3u);
}

}  // namespace
}  // namespace kestrune::banlist
