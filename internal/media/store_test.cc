#include "internal/media/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/base/test_dir.h"
#include "lib/base/test_wait.h"

namespace kestrune::media {
namespace {

class MediaStore : public ::testing::Test {
 protected:
  void Open(uint64_t limit) {
    db_ = kv::Db::Open(dir_ / "media.db").value();
    store_ = Store::New(*db_, limit).value();
  }
  std::optional<std::string> Stored(std::string_view bucket, std::string_view key) {
    std::optional<std::string> out;
    EXPECT_TRUE(db_->View([&](kv::Txn& txn) -> Status {
      auto v = txn.Get(bucket, key);
      if (v && *v) out = std::string(**v);
      return Ok();
    }));
    return out;
  }
  void PutRaw(std::string_view bucket, std::string_view key, std::string_view value) {
    ASSERT_TRUE(db_->Update([&](kv::Txn& txn) { return txn.Put(bucket, key, value); }));
  }

  kestrune::testing::TempDir dir_;
  std::unique_ptr<kv::Db> db_;
  std::unique_ptr<Store> store_;
};

Bytes Blob(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

// The three ways in (bytes, padded and unpadded base64) store the same
// entry, written in the field order and encodings of the stored format,
// and both ways out give the blob back.
TEST_F(MediaStore, EntriesAreStoredInTheirFormatAndReadBack) {
  Open(kDefaultLimit);
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{100000}}) {
    SCOPED_TRACE(n);
    const Bytes blob = Blob(n, static_cast<uint8_t>(n));
    const std::string padded = Base64StdEncode(blob);
    const std::string unpadded = padded.substr(0, padded.find('='));
    const std::string want = R"({"uploader_pub":"al\"ice","ciphertext":")" + padded +
                             R"(","ts_uploaded":1700000000,"size_bytes":)" + std::to_string(n) + "}";

    ASSERT_TRUE(store_->Put("al\"ice", "a", blob, 1700000000));
    ASSERT_TRUE(store_->PutBase64("al\"ice", "b", padded, true, n, 1700000000));
    ASSERT_TRUE(store_->PutBase64("al\"ice", "c", unpadded, false, n, 1700000000));
    for (const char* id : {"a", "b", "c"}) {
      EXPECT_EQ(Stored(kBucketMedia, id), want) << id;
      EXPECT_EQ(store_->Get(id).value(), blob);
      std::string out = "[";
      EXPECT_TRUE(store_->AppendUnpadded(id, out).value());
      EXPECT_EQ(out, "[" + unpadded);
    }
  }
  EXPECT_EQ(store_->Get("unknown").value(), std::nullopt);
  std::string out = "[";
  EXPECT_FALSE(store_->AppendUnpadded("unknown", out).value());
  EXPECT_EQ(out, "[");
  EXPECT_EQ(store_->Count(), 3u);

  // Text that does not hold the size it claims is refused without a trace.
  EXPECT_FALSE(store_->PutBase64("bob", "d", "QUJD", true, 4, 1));
  EXPECT_FALSE(store_->PutBase64("bob", "d", "QUJD", true, 2, 1));
  EXPECT_EQ(Stored(kBucketMedia, "d"), std::nullopt);
  EXPECT_EQ(store_->QuotaUsed("bob"), 0u);

  // An entry that does not decode is an error on the way out.
  PutRaw(kBucketMedia, "bad", R"({"uploader_pub":"x","ciphertext":"Q*==","ts_uploaded":1,"size_bytes":1})");
  EXPECT_FALSE(store_->Get("bad"));
  out = "[";
  EXPECT_FALSE(store_->AppendUnpadded("bad", out));
  EXPECT_EQ(out, "[");
}

TEST_F(MediaStore, QuotaIsChargedPerUploadUpToTheLimitExactly) {
  Open(100);
  ASSERT_TRUE(store_->Put("alice", "x1", Blob(90, 1), 1));
  ASSERT_TRUE(store_->Put("alice", "x2", Blob(10, 2), 1));  // reaches the limit exactly
  Status over = store_->Put("alice", "x3", Blob(1, 3), 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrQuotaExceeded));
  EXPECT_EQ(over.error().Text(), "media: per-uploader quota exceeded");
  EXPECT_EQ(Stored(kBucketMedia, "x3"), std::nullopt);
  EXPECT_TRUE(store_->Put("alice", "x4", {}, 1));  // an empty blob still fits
  EXPECT_EQ(Stored(kBucketQuota, "alice"), R"({"used_bytes":100,"count":3})");
  EXPECT_TRUE(store_->Put("bob", "x3", Blob(100, 3), 1));  // quotas are per uploader

  // A record that does not decode counts as nothing charged.
  PutRaw(kBucketQuota, "carol", "{not json");
  EXPECT_EQ(store_->QuotaUsed("carol"), 0u);
  ASSERT_TRUE(store_->Put("carol", "y1", Blob(60, 4), 1));
  // Uploading one id again replaces the blob and charges it again.
  EXPECT_FALSE(store_->Put("carol", "y1", Blob(60, 5), 1));
  ASSERT_TRUE(store_->Put("carol", "y1", Blob(40, 5), 1));
  EXPECT_EQ(store_->Get("y1").value(), Blob(40, 5));
  EXPECT_EQ(store_->QuotaUsed("carol"), 100u);
  EXPECT_EQ(store_->TotalUsed(), 300u);
}

// Uploads of one uploader racing from many threads never pass the limit
// together: the check and the charge share one transaction.
TEST_F(MediaStore, ConcurrentUploadsNeverPassTheQuota) {
  Open(10 * 1000);
  constexpr int kThreads = 8, kEach = 5;  // 40 uploads of 1000 bytes; 10 fit
  std::atomic<int> stored{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Status st = store_->Put("alice", "id" + std::to_string(t * kEach + i), Blob(1000, uint8_t(t)), 1);
        if (st) {
          ++stored;
        } else {
          ++refused;
          EXPECT_TRUE(st.error().Is(kErrQuotaExceeded));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored.load(), 10);
  EXPECT_EQ(refused.load(), 30);
  EXPECT_EQ(store_->Count(), 10u);
  EXPECT_EQ(Stored(kBucketQuota, "alice"), R"({"used_bytes":10000,"count":10})");
}

TEST_F(MediaStore, PurgeRemovesOldBlobsAndGivesTheirQuotaBack) {
  Open(kDefaultLimit);
  ASSERT_TRUE(store_->Put("alice", "old", Blob(30, 1), 100));
  ASSERT_TRUE(store_->Put("alice", "edge", Blob(20, 2), 200));  // uploaded at the cutoff: kept
  ASSERT_TRUE(store_->Put("bob", "old2", Blob(50, 3), 150));
  PutRaw(kBucketQuota, "bob", R"({"used_bytes":10,"count":0})");  // less than the blob: floors at 0
  PutRaw(kBucketMedia, "broken", "{");
  PutRaw(kBucketMedia, "badb64", R"({"uploader_pub":"alice","ciphertext":"*","ts_uploaded":1,"size_bytes":5})");

  ASSERT_TRUE(store_->PurgeExpired(200));
  EXPECT_EQ(store_->Get("old").value(), std::nullopt);
  EXPECT_EQ(store_->Get("old2").value(), std::nullopt);
  EXPECT_EQ(store_->Get("edge").value(), Blob(20, 2));
  EXPECT_TRUE(Stored(kBucketMedia, "broken"));
  EXPECT_TRUE(Stored(kBucketMedia, "badb64"));
  EXPECT_EQ(Stored(kBucketQuota, "alice"), R"({"used_bytes":20,"count":1})");
  EXPECT_EQ(Stored(kBucketQuota, "bob"), R"({"used_bytes":0,"count":0})");
  EXPECT_EQ(store_->Count(), 3u);
}

// Every 6 hours on the node's clock, blobs 30 days old go.
TEST_F(MediaStore, PurgeJobRunsOnTheClock) {
  using namespace std::chrono_literals;
  Open(kDefaultLimit);
  ManualClock clock;
  const int64_t now = clock.UnixSeconds();
  ASSERT_TRUE(store_->Put("alice", "month-old", Blob(10, 1), now - kRetentionSeconds - 1));
  ASSERT_TRUE(store_->Put("alice", "fresh", Blob(10, 2), now));
  auto job = StartPurge(*store_, clock);
  clock.Advance(6h - 1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(store_->Count(), 2u);
  clock.Advance(1s);
  EXPECT_TRUE(kestrune::testing::WaitFor([&] { return store_->Count() == 1; }, 5s, 2ms));
  EXPECT_TRUE(store_->Get("fresh").value());
  EXPECT_EQ(store_->QuotaUsed("alice"), 10u);
}

}  // namespace
}  // namespace kestrune::media
