#include "internal/handles/store.h"

#include <gtest/gtest.h>

#include "internal/handles/test_records.h"
#include "lib/base/test_dir.h"
#include "lib/log/log.h"

namespace kestrune::handles {
namespace {

using testing::Minted;

class ChannelHandleStoreTest : public ::testing::Test {
 protected:
  kestrune::testing::TempDir dir_;
  std::unique_ptr<kv::Db> db_ = kv::Db::Open(dir_ / "channels.db").value();
  std::unique_ptr<ChannelHandleStore> store_ = ChannelHandleStore::New(*db_).value();
};

TEST_F(ChannelHandleStoreTest, PutGetReplaceAndList) {
  const ChannelHandleRecord news = Minted("news", "ch1", 0, 10);
  const ChannelHandleRecord moved = Minted("news", "ch2", 0, 20);  // same creator, another channel
  const ChannelHandleRecord sports = Minted("sports", "ch3", 1, 10);

  EXPECT_EQ(store_->Get("news").value(), std::nullopt);
  ASSERT_TRUE(store_->Put(news));
  ASSERT_TRUE(store_->Put(sports));
  EXPECT_EQ(store_->Get("news").value(), news);
  // The value is the record's JSON, so other readers of the database (and
  // the republisher) see exactly what the DHT gets.
  std::string raw;
  ASSERT_TRUE(db_->View([&](kv::Txn& txn) -> Status {
    raw = std::string(txn.Get(kChannelHandleBucket, "news").value().value());
    return Ok();
  }));
  EXPECT_EQ(raw, json::Encode(news));

  ASSERT_TRUE(store_->Put(moved));
  EXPECT_EQ(store_->Get("news").value(), moved);
  // Another creator cannot take a handle held here, whatever its timestamp.
  const ChannelHandleRecord taken = Minted("news", "ch9", 2, 1);
  auto st = store_->Put(taken);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrHandleTaken));
  EXPECT_EQ(store_->Get("news").value(), moved);

  // Refused records are not written; the cause keeps its identity.
  ChannelHandleRecord bad = sports;
  bad.sig_b64 = news.sig_b64;
  st = store_->Put(bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrBadSig));
  EXPECT_EQ(st.error().Text(), "handles: put verify: bad_sig");

  EXPECT_EQ(store_->ListAll().value(), (std::vector<ChannelHandleRecord>{moved, sports}));
}

TEST_F(ChannelHandleStoreTest, CorruptedEntryIsSkippedByListAndReportedByGet) {
  const ChannelHandleRecord news = Minted("news", "ch1", 0, 10);
  const ChannelHandleRecord sports = Minted("sports", "ch3", 1, 10);
  ASSERT_TRUE(store_->Put(news));
  ASSERT_TRUE(store_->Put(sports));
  ASSERT_TRUE(db_->Update([](kv::Txn& txn) { return txn.Put(kChannelHandleBucket, "mid\"dle", "{\"ts\":\"x\"}"); }));

  std::vector<std::string> lines;  // written by the logger's thread until the writer is restored
  log::SetPrimaryWriter([&](std::string_view line) { lines.emplace_back(line); });
  auto all = store_->ListAll();
  log::SetPrimaryWriter(nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<ChannelHandleRecord>{news, sports}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(handles: ListAll: skipping corrupted entry "mid\"dle": )"), std::string::npos) << lines[0];

  auto got = store_->Get("mid\"dle");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with(R"(handles: get "mid\"dle": )")) << got.error().Text();

  // A corrupted value does not hold its handle against a new claim.
  ASSERT_TRUE(db_->Update([](kv::Txn& txn) { return txn.Put(kChannelHandleBucket, "news", "junk"); }));
  const ChannelHandleRecord other = Minted("news", "ch9", 2, 1);
  EXPECT_TRUE(store_->Put(other));
  EXPECT_EQ(store_->Get("news").value(), other);
}

}  // namespace
}  // namespace kestrune::handles
