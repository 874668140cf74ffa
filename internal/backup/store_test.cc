/*
 * Tests the backup store at two levels: the byte layout of encoded values on their own, then the
 * store's rules against a real database in a temporary directory. The store tests cover which
 * timestamps may replace a stored backup, owner keys of the wrong length, stored values that do
 * not decode, and concurrent uploads.
 */
#include "internal/backup/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/base/test_dir.h"

namespace kestrune::backup {
namespace {

Bytes Owner(uint8_t fill) { return Bytes(kOwnerSize, fill); }

// The signature is the same four characters in every record, which is why the expected layout
// below has a sig_len of 4.
Record Rec(uint8_t owner, int64_t ts, std::string blob) {
  return Record{Owner(owner), Bytes(blob.begin(), blob.end()), ts, "c2ln"};
}

TEST(BackupValue, LayoutAndMalformedValues) {
  const Record rec = Rec(1, -2, "xy");
  // ts -2 as i64be, sig_len 4, "c2ln", then the blob.
  const Bytes want = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 4, 'c', '2', 'l', 'n', 'x', 'y'};
  EXPECT_EQ(EncodeValue(rec), want);
  auto back = DecodeValue(rec.owner_pub, want);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ts_ms, -2);
  EXPECT_EQ(back->sig_b64, "c2ln");
  EXPECT_EQ(back->blob, rec.blob);

  // The overflow cases claim 5 signature bytes where 4 remain, and the largest 32-bit length where
  // none remain. Twelve zero bytes are a complete value: time 0, no signature, no blob.
  const struct {
    Bytes value;
    const char* want;  // nullptr: decodes
  } cases[] = {
      {Bytes(11, 0), "backup: short record"},
      {{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5, 'a', 'b', 'c', 'd'}, "backup: sigLen overflow"},
      {{0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}, "backup: sigLen overflow"},
      {{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 'a', 'b', 'c', 'd'}, nullptr},  // empty blob
      {Bytes(12, 0), nullptr},
  };
  for (const auto& c : cases) {
    auto r = DecodeValue(Owner(1), c.value);
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    } else {
      EXPECT_TRUE(r) << r.error().Text();
    }
  }
}

class BackupStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = kv::Db::Open(dir_ / "backup.db").value();
    store_ = Store::New(*db_).value();
  }
  // Order matters: members are destroyed in reverse, so the store goes before the database it
  // refers to, and the database before its directory.
  testing::TempDir dir_;
  std::unique_ptr<kv::Db> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(BackupStore, OnlyANewerBackupReplacesTheStoredOne) {
  EXPECT_EQ(store_->Get(Owner(1)).value(), std::nullopt);
  ASSERT_TRUE(store_->PutIfNewer(Rec(1, 100, "first")));  // any time is newer than none
  EXPECT_EQ(store_->PutIfNewer(Rec(1, 100, "same time")).error(), kErrStale);
  EXPECT_EQ(store_->PutIfNewer(Rec(1, 99, "older")).error(), kErrStale);
  ASSERT_TRUE(store_->PutIfNewer(Rec(1, 101, "second")));
  auto got = store_->Get(Owner(1)).value();
  ASSERT_TRUE(got);
  // Only the blob of this helper record is compared, so its time of 0 plays no part.
  EXPECT_EQ(got->blob, Rec(1, 0, "second").blob);
  EXPECT_EQ(got->ts_ms, 101);
  EXPECT_EQ(store_->Get(Owner(2)).value(), std::nullopt);

  // One byte under and one byte over the required 32, since the check is for an exact size.
  EXPECT_EQ(store_->Put(Record{Bytes(31, 0), {}, 1, ""}).error().Text(), "backup: OwnerPub must be 32 bytes");
  EXPECT_EQ(store_->Get(Bytes(33, 0)).error().Text(), "backup: ownerPub must be 32 bytes");

  // A value that does not decode fails reads and conditional writes alike.
  ASSERT_TRUE(db_->Update([](kv::Txn& txn) { return txn.Put(kBucket, std::string(kOwnerSize, '\3'), "short"); }));
  // Owner(3) is 32 bytes of value 3, the same key as the raw write above, whose 5-byte value is
  // smaller than the 12-byte header.
  EXPECT_EQ(store_->Get(Owner(3)).error().Text(), "backup: short record");
  EXPECT_EQ(store_->PutIfNewer(Rec(3, 1, "x")).error().Text(), "backup: short record");
}

TEST_F(BackupStore, OfUploadsRacingWithOneTimestampExactlyOneWins) {
  std::atomic<int> won{0}, stale{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto st = store_->PutIfNewer(Rec(1, 500, "upload " + std::to_string(i)));
      (st ? won : stale)++;
    });
  }
  for (auto& t : threads) t.join();
  // The first transaction finds nothing stored and writes time 500; the other seven then compare
  // 500 with 500 and are stale. Were the read and the write in separate transactions, several
  // threads could each find the bucket empty and win.
  EXPECT_EQ(won, 1);
  EXPECT_EQ(stale, 7);
}

}  // namespace
}  // namespace kestrune::backup
