#include "internal/channelsubs/store.h"

#include <gtest/gtest.h>

#include "lib/base/test_dir.h"

namespace kestrune::channelsubs {
namespace {

TEST(ChannelSubsStore, SubscribeKeepsTheFirstTimeAndChannelsStayApart) {
  kestrune::testing::TempDir dir;
  auto db = kv::Db::Open(dir / "channels.db").value();
  ManualClock clock;
  auto store = Store::New(*db, clock).value();
  ASSERT_TRUE(store->Subscribe("ch", "K2"));
  ASSERT_TRUE(store->Subscribe("ch", "K1"));
  clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(store->Subscribe("ch", "K1"));
  ASSERT_TRUE(store->Subscribe("ch2", "K3"));
  ASSERT_TRUE(db->View([](kv::Txn& txn) -> Status {
    EXPECT_EQ(txn.Get(kBucket, "ch/K1").value(), std::optional<std::string_view>(R"({"subscribed_at_ms":1700000000000})"));
    return Ok();
  }));
  EXPECT_EQ(store->List("ch").value(), (std::vector<std::string>{"K1", "K2"}));
  EXPECT_EQ(store->CountChannel("ch").value(), 2u);
  EXPECT_EQ(store->CountChannel("c").value(), 0u);
  EXPECT_EQ(store->Count().value(), 3u);

  ASSERT_TRUE(store->Unsubscribe("ch", "K2"));
  ASSERT_TRUE(store->Unsubscribe("ch", "never"));
  EXPECT_EQ(store->List("ch").value(), std::vector<std::string>{"K1"});
  ASSERT_TRUE(store->DeleteChannel("ch"));
  EXPECT_TRUE(store->List("ch").value().empty());
  EXPECT_EQ(store->List("ch2").value(), std::vector<std::string>{"K3"});
}

}  // namespace
}  // namespace kestrune::channelsubs
