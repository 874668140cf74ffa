/*
 * Runs the republisher on a real handle store in a temporary directory, with fakes for the DHT
 * put, the user registry and the subscriber count. The first two record each call as a line in
 * puts_, so a test can compare a whole pass, order included. The mutex is needed once Start is
 * used, as the fakes then run on the republisher's thread while the test reads.
 */
#include "internal/handles/republisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "internal/handles/store.h"
#include "internal/handles/test_records.h"
#include "lib/base/test_dir.h"
#include "lib/base/test_wait.h"

namespace kestrune::handles {
namespace {

using namespace std::chrono_literals;
using testing::Minted;

class RepublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store verifies what it is given, so the records need real work and signatures.
    for (const auto& r : records_) ASSERT_TRUE(store_->Put(r));
  }
  Republisher::Deps Deps() {
    Republisher::Deps d;
    d.handles = store_.get();
    d.put = [this](const std::string& key, const Bytes& value, Republisher::Timeout timeout) -> Status {
      std::lock_guard lock(mu_);
      // Recorded before the failure below, so refused attempts show up as well.
      puts_.emplace_back(key + " " + std::string(AsText(value)) + " " + std::to_string(timeout.count()));
      if (key.ends_with("/broken")) return Error::Msg("no route");
      return Ok();
    };
    d.republish_users = [this](Republisher::Timeout timeout) -> Status {
      std::lock_guard lock(mu_);
      puts_.emplace_back("users " + std::to_string(timeout.count()));
      return Ok();
    };
    d.count_channel = [](std::string_view ch) -> Result<uint64_t> {
      // The three answers, an error, zero and a positive count, cover the ways RunOnce can decide
      // on a handle.
      if (ch == "unread") return Error::Msg("read failed");
      return ch == "quiet" ? 0 : 3;
    };
    return d;
  }
  std::vector<std::string> Puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }
  std::string Put(const ChannelHandleRecord& r) {
    return "/kestrune/channel-handle/" + r.handle + " " + json::Encode(r) + " 5000";
  }

  // Declaration order matters: the store refers to the database, which lies in the directory, and
  // destruction runs in reverse.
  kestrune::testing::TempDir dir_;
  std::unique_ptr<kv::Db> db_ = kv::Db::Open(dir_ / "channels.db").value();
  std::unique_ptr<ChannelHandleStore> store_ = ChannelHandleStore::New(*db_).value();
  // In handle order, as the store lists them.
  const std::vector<ChannelHandleRecord> records_ = {Minted("broken", "busy", 0, 1), Minted("live", "busy", 0, 1),
                                                     Minted("silent", "quiet", 0, 1),
                                                     Minted("unknown", "unread", 0, 1)};
  std::mutex mu_;
  std::vector<std::string> puts_;
};

TEST_F(RepublisherTest, PassSkipsChannelsWithoutSubscribersAndGoesOnAfterFailures) {
  Republisher r(Deps(), 12h);
  r.RunOnce();
  // records_[2] is missing because its channel "quiet" has no subscribers. The failed put of
  // records_[0] does not stop the pass, and the failed count for records_[3] does not hold it
  // back.
  EXPECT_EQ(Puts(), (std::vector<std::string>{Put(records_[0]), Put(records_[1]), Put(records_[3]), "users 10000"}));
}

TEST_F(RepublisherTest, WithoutSubscriptionLookupEveryHandleIsRepublished) {
  Republisher::Deps d = Deps();
  d.count_channel = nullptr;
  d.republish_users = nullptr;
  Republisher r(std::move(d), 12h);
  r.RunOnce();
  EXPECT_EQ(Puts(), (std::vector<std::string>{Put(records_[0]), Put(records_[1]), Put(records_[2]),
                                              Put(records_[3])}));
}

TEST_F(RepublisherTest, FirstPassAtStartThenOnePerInterval) {
  ManualClock clock;
  Republisher r(Deps(), 12h, clock);
  auto passes = [this] {
    size_t n = 0;
    // The users call ends a pass, so counting these lines counts passes.
    for (const auto& p : Puts()) n += p.starts_with("users");
    return n;
  };
  r.Start();
  // The thread takes its start time before the first pass, so the clock may move only once that
  // pass has shown up.
  ASSERT_TRUE(kestrune::testing::WaitFor([&] { return passes() == 1; }));
  clock.Advance(11h);
  // 11h and 59min leave the clock one minute short of the tick.
  clock.Advance(59min);
  EXPECT_EQ(passes(), 1u);
  clock.Advance(1min);
  ASSERT_TRUE(kestrune::testing::WaitFor([&] { return passes() == 2; }));
  r.Stop();
  // Two more intervals go by, but Stop has joined the thread.
  clock.Advance(24h);
  EXPECT_EQ(passes(), 2u);
}

}  // namespace
}  // namespace kestrune::handles
