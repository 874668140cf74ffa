#include "internal/push/store.h"

#include <gtest/gtest.h>

#include "lib/base/test_dir.h"
#include "lib/limits/refusals.h"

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

// Each key holds at most ten devices, each record bounded in size; a
// refused registration leaves the stored records as they were.
TEST(PushStore, DevicesPerKeyAndRecordSizesAreBounded) {
  testing::TempDir dir;
  auto db = kv::Db::Open(dir / "push.db").value();
  auto store = Store::New(*db).value();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->Register("alice", "d" + std::to_string(i), {"t", "fcm", 1}));
  ASSERT_TRUE(store->Register("bob", "phone", {"t", "fcm", 1}));

  const std::string big(kMaxTokenBytes, 'x');
  const struct {
    const char* name;
    std::string tag, token, platform;
    const ErrorId* refused;  // nullptr: stored
    limits::Refusal counted;
  } cases[] = {
      {"an eleventh device", "d10", "t", "fcm", &kErrTooManyTokens, limits::Refusal::kPushTokensPerKey},
      {"a device again", "d3", "new", "fcm", nullptr, limits::Refusal::kPushTokensPerKey},
      {"a token at the bound", "d4", big, "fcm", nullptr, limits::Refusal::kPushTokenSize},
      {"a token past it", "d5", big + "x", "fcm", &kErrTokenTooLarge, limits::Refusal::kPushTokenSize},
      {"a long device tag", std::string(kMaxDeviceTagBytes + 1, 'd'), "t", "fcm", &kErrDeviceTagTooLarge,
       limits::Refusal::kPushTokenSize},
      {"a long platform", "d6", "t", std::string(kMaxPlatformBytes + 1, 'p'), &kErrPlatformTooLarge,
       limits::Refusal::kPushTokenSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = limits::RefusedCount(c.counted);
    Status st = store->Register("alice", c.tag, {c.token, c.platform, 2});
    if (c.refused == nullptr) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.refused)) << st.error().Text();
    }
    EXPECT_EQ(limits::RefusedCount(c.counted) - before, c.refused ? 1u : 0u);
  }
  auto alice = store->ListByPubkey("alice").value();
  ASSERT_EQ(alice.size(), 10u);
  EXPECT_EQ(alice[3].token, "new");
  EXPECT_EQ(alice[4].token, big);
  EXPECT_EQ(store->ListByPubkey("alice", 4).value().size(), 4u);
  // Another user's devices are counted apart, and a freed place is free.
  ASSERT_TRUE(store->Register("bob", "tablet", {"t", "fcm", 1}));
  ASSERT_TRUE(store->Unregister("alice", "d0"));
  ASSERT_TRUE(store->Register("alice", "d10", {"t", "fcm", 1}));
}

}  // namespace
}  // namespace kestrune::push
