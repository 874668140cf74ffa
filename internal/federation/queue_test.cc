#include "internal/federation/queue.h"

#include <gtest/gtest.h>

#include "lib/base/test_dir.h"
#include "lib/json/codec.h"

namespace kestrune::federation {
namespace {

Pending Entry(std::string target, std::string id, int64_t at) {
  Pending p;
  p.target = std::move(target);
  p.envelope.id = std::move(id);
  p.envelope.from = "F";
  p.envelope.to = "T";
  p.enqueued_at = at;
  return p;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = kv::Db::Open(dir_ / "fedqueue.db");
    ASSERT_TRUE(db) << db.error().Text();
    raw_ = db->get();
    auto q = Queue::New(std::move(*db));
    ASSERT_TRUE(q) << q.error().Text();
    q_ = std::move(*q);
  }
  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    (void)raw_->View([&](kv::Txn& txn) -> Status {
      auto c = txn.OpenCursor(kPendingBucket);
      if (!c) return c.error();
      for (auto e = c->First(); e; e = c->Next()) out.emplace_back(e->key);
      return Ok();
    });
    return out;
  }
  testing::TempDir dir_;
  kv::Db* raw_ = nullptr;
  std::unique_ptr<Queue> q_;
};

TEST_F(QueueTest, KeysAreTargetZeroIdAndASecondCopyReplacesTheFirst) {
  ASSERT_TRUE(q_->Put(Entry("12D3KooWB", "e1", 100)));
  ASSERT_TRUE(q_->Put(Entry("12D3KooWA", "e1", 100)));
  Pending again = Entry("12D3KooWB", "e1", 200);
  again.is_request = true;
  ASSERT_TRUE(q_->Put(again));
  EXPECT_EQ(Keys(), (std::vector<std::string>{std::string("12D3KooWA\0e1", 12), std::string("12D3KooWB\0e1", 12)}));

  auto list = q_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].enqueued_at, 200);
  EXPECT_TRUE((*list)[1].is_request);
  EXPECT_EQ(json::Encode((*list)[0]),
            R"({"target":"12D3KooWA","envelope":{"id":"e1","from":"F","to":"T","payload":null,"ts":0},)"
            R"("is_request":false,"enqueued_at":100})");
}

TEST_F(QueueTest, DeletionsByTargetByEnvelopeAndByAge) {
  for (auto [target, id, at] : {std::tuple{"A", "e1", 10}, {"B", "e1", 10}, {"A", "e10", 10}, {"B", "e2", 50}}) {
    ASSERT_TRUE(q_->Put(Entry(target, id, at)));
  }
  // An entry that does not decode is never purged by age.
  ASSERT_TRUE(raw_->Update([](kv::Txn& t) { return t.Put(kPendingBucket, std::string("C\0e3", 4), "{broken"); }));

  ASSERT_TRUE(q_->DeleteAllForEnv("e1"));
  EXPECT_EQ(Keys(), (std::vector<std::string>{std::string("A\0e10", 5), std::string("B\0e2", 4),
                                              std::string("C\0e3", 4)}));
  ASSERT_TRUE(q_->PurgeExpired(50));  // strictly older only
  EXPECT_EQ(Keys().size(), 2u);
  ASSERT_TRUE(q_->Delete("B", "e2"));
  EXPECT_EQ(Keys(), std::vector<std::string>{std::string("C\0e3", 4)});
  EXPECT_TRUE(q_->List()->empty()) << "undecodable entries are skipped";
}

}  // namespace
}  // namespace kestrune::federation
