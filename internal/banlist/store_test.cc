#include "internal/banlist/store.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrune::banlist
