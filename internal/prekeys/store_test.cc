#include "internal/prekeys/store.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "lib/base/test_dir.h"
#include "lib/json/codec.h"

namespace kestrune::prekeys {
namespace {

using protocol::PreKeyBundlePublication;
using protocol::PreKeyEntry;

PreKeyEntry Entry(uint32_t id) { return PreKeyEntry{id, Bytes{static_cast<uint8_t>(id), 7}}; }

PreKeyBundlePublication Bundle(std::vector<uint32_t> one_time, bool kyber = true) {
  PreKeyBundlePublication b;
  b.identity_pub = "X25519-identity";
  b.signed_prekey = Entry(100);
  if (kyber) b.signed_kyber_prekey = protocol::SignedKyberPreKeyEntry{5, Bytes{1, 2}, Bytes{3}};
  std::vector<PreKeyEntry> list;
  for (uint32_t id : one_time) list.push_back(Entry(id));
  b.one_time_prekeys = std::move(list);
  return b;
}

class PrekeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = Store::Open(dir_ / "prekeys.db").value(); }
  kestrune::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(PrekeyStoreTest, OneTimePrekeysAreAddedOrReplacedAndEachHandedOutOnce) {
  ASSERT_TRUE(store_->Publish("K", Bundle({1, 2, 3})));
  ASSERT_TRUE(store_->Publish("K", Bundle({3, 4}, /*kyber=*/false)));  // 3 replaced; Kyber kept
  EXPECT_EQ(store_->CountOneTime("K").value(), 4u);
  std::set<uint32_t> handed;
  for (int64_t left = 3; left >= 0; --left) {
    auto b = store_->Fetch("K").value();
    ASSERT_TRUE(b.found);
    EXPECT_EQ(b.identity_pub, "X25519-identity");
    ASSERT_TRUE(b.signed_prekey && b.signed_kyber_prekey);
    EXPECT_EQ(b.signed_kyber_prekey->key_id, 5u);
    ASSERT_TRUE(b.one_time_prekey);
    EXPECT_TRUE(handed.insert(b.one_time_prekey->key_id).second);
    EXPECT_EQ(b.remaining_one_time, left);
  }
  EXPECT_EQ(handed, (std::set<uint32_t>{1, 2, 3, 4}));
  auto empty = store_->Fetch("K").value();
  EXPECT_TRUE(empty.found);
  EXPECT_FALSE(empty.one_time_prekey);
  EXPECT_EQ(empty.remaining_one_time, 0);
  EXPECT_TRUE(empty.signed_kyber_prekey);
}

TEST_F(PrekeyStoreTest, UnknownKeysAndEmptyOwners) {
  EXPECT_EQ(json::Encode(store_->Fetch("never").value()), R"({"found":false,"remaining_one_time":0})");
  auto refused = store_->Publish("", Bundle({1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "prekeys: empty pubkey");
}

TEST_F(PrekeyStoreTest, KeyLayoutIsTheStorageFormat) {
  ASSERT_TRUE(store_->Publish("K", Bundle({0, 42})));
  ASSERT_TRUE(store_->Close());
  auto db = kv::Db::Open(dir_ / "prekeys.db").value();
  std::vector<std::string> keys;
  ASSERT_TRUE(db->View([&](kv::Txn& txn) -> Status {
    auto c = txn.OpenCursor(kBucket);
    for (auto e = c->First(); e; e = c->Next()) keys.emplace_back(e->key);
    return Ok();
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"K/identity", "K/kyber", "K/one/0000000000", "K/one/0000000042",
                                            "K/signed", "K/signed_ts"}));
}

TEST_F(PrekeyStoreTest, ConcurrentFetchesNeverShareAPrekey) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 200; ++i) ids.push_back(i);
  ASSERT_TRUE(store_->Publish("K", Bundle(ids)));
  std::mutex mu;
  std::vector<uint32_t> got;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        auto b = store_->Fetch("K");
        if (b && b->one_time_prekey) {
          std::lock_guard lock(mu);
          got.push_back(b->one_time_prekey->key_id);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.size(), 200u);
  EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()).size(), 200u);
}

}  // namespace
}  // namespace kestrune::prekeys
