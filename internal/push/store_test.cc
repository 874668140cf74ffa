#include "internal/push/store.h"

#include <gtest/gtest.h>

#include "lib/base/test_dir.h"

namespace kestrune::push {
namespace {

std::vector<std::string> Tokens(const Result<std::vector<TokenRecord>>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& r : *list) out.push_back(r.token);
  }
  return out;
}

TEST(PushStore, RecordsPerDeviceListedInTagOrderAndDeletedByToken) {
  testing::TempDir dir;
  auto db = kv::Db::Open(dir / "push.db").value();
  auto store = Store::New(*db).value();

  ASSERT_TRUE(store->Register("alice", "phone", {"t1", "fcm", 10}));
  ASSERT_TRUE(store->Register("alice", "phone", {"t2", "fcm", 11}));  // replaces
  ASSERT_TRUE(store->Register("alice", "", {"t0", "apns", 12}));      // an empty tag is a device too
  ASSERT_TRUE(store->Register("alice", "laptop", {"shared", "fcm", 13}));
  ASSERT_TRUE(store->Register("bob", "phone", {"shared", "fcm", 14}));
  // A key that merely starts like alice's is not hers.
  ASSERT_TRUE(store->Register("alicex", "phone", {"other", "fcm", 15}));
  // A record that does not decode is skipped.
  ASSERT_TRUE(db->Update([](kv::Txn& txn) { return txn.Put(kBucket, "alice/zz", "{broken"); }));

  EXPECT_EQ(Tokens(store->ListByPubkey("alice")), (std::vector<std::string>{"t0", "shared", "t2"}));
  auto first = store->ListByPubkey("alice").value().front();
  EXPECT_EQ(first.platform, "apns");
  EXPECT_EQ(first.ts_registered, 12);
  std::optional<std::string> stored;
  ASSERT_TRUE(db->View([&](kv::Txn& txn) -> Status {
    auto v = txn.Get(kBucket, "alice/phone");
    if (v && *v) stored = std::string(**v);
    return Ok();
  }));
  EXPECT_EQ(stored, R"({"token":"t2","platform":"fcm","ts_registered":11})");

  // A token that is no longer valid goes from every user and device.
  ASSERT_TRUE(store->DeleteToken("shared"));
  EXPECT_EQ(Tokens(store->ListByPubkey("alice")), (std::vector<std::string>{"t0", "t2"}));
  EXPECT_TRUE(store->ListByPubkey("bob").value().empty());

  ASSERT_TRUE(store->Unregister("alice", "phone"));
  ASSERT_TRUE(store->Unregister("alice", "no such device"));
  EXPECT_EQ(Tokens(store->ListByPubkey("alice")), (std::vector<std::string>{"t0"}));
  EXPECT_EQ(Tokens(store->ListByPubkey("alicex")), (std::vector<std::string>{"other"}));
}

}  // namespace
}  // namespace kestrune::push
