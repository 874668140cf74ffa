#include "internal/pairing/store.h"

#include <gtest/gtest.h>

#include "lib/base/test_wait.h"

namespace kestrune::pairing {
namespace {

using namespace std::chrono_literals;

struct NullConn final : router::ConnWriter {
  Status WriteMessage(std::string) override { return Ok(); }
  void Close() override {}
};

const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(PairingStore, SessionsLiveFiveMinutesFromTheirCreation) {
  ManualClock clock;
  Store store(kSessionTtl, clock);
  auto initiator = std::make_shared<NullConn>(), target = std::make_shared<NullConn>(),
       second = std::make_shared<NullConn>();
  ASSERT_TRUE(store.Create(kId, initiator));
  EXPECT_EQ(store.Create(kId, target).error(), kErrAlreadyExists);

  auto got = store.Join(kId, "10.0.0.1:1000", target);
  ASSERT_TRUE(got);
  EXPECT_TRUE(SameConn(*got, initiator));
  // A later join replaces the target.
  ASSERT_TRUE(store.Join(kId, "10.0.0.1:1001", second));
  auto s = store.Lookup(kId);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->has_target);
  EXPECT_TRUE(SameConn(s->target, second));
  EXPECT_FALSE(SameConn(s->target, target));

  // Expiry counts from creation, whatever happened since; an expired
  // session still blocks its identifier until something deletes it.
  clock.Advance(5min);
  EXPECT_TRUE(store.Lookup(kId));
  clock.Advance(1s + 1ns);
  EXPECT_EQ(store.Create(kId, initiator).error(), kErrAlreadyExists);
  EXPECT_EQ(store.Join(kId, "10.0.0.1:1002", target).error(), kErrNotFound);
  EXPECT_FALSE(store.Lookup(kId));
  ASSERT_TRUE(store.Create(kId, initiator));

  // The janitor removes what nobody touches.
  clock.Advance(5min + 1s);
  store.GC();
  ASSERT_TRUE(store.Create(kId, initiator));
  store.Delete(kId);
  EXPECT_FALSE(store.Lookup(kId));
}

// The janitor frees the identifier of an expired session on its own.
TEST(PairingStore, JanitorDropsExpiredSessionsEveryThirtySeconds) {
  ManualClock clock;
  Store store(kSessionTtl, clock);
  auto initiator = std::make_shared<NullConn>();
  ASSERT_TRUE(store.Create(kId, initiator));
  auto janitor = StartJanitor(store, clock);
  clock.Advance(5min + 1s);  // expired, and a tick is due
  EXPECT_TRUE(kestrune::testing::WaitFor([&] { return bool(store.Create(kId, initiator)); }, 5s, 2ms));
}

TEST(PairingStore, FiveJoinAttemptsPerAddressInAnySixtySeconds) {
  ManualClock clock;
  Store store(kSessionTtl, clock);
  auto initiator = std::make_shared<NullConn>(), target = std::make_shared<NullConn>();
  // Failed attempts count too.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(store.Join(kId, "10.0.0.1:1000", target).error(), kErrNotFound) << i;
    clock.Advance(10s);
  }
  ASSERT_TRUE(store.Create(kId, initiator));
  EXPECT_EQ(store.Join(kId, "10.0.0.1:1000", target).error(), kErrRateLimited);
  // Another port is another address.
  EXPECT_TRUE(store.Join(kId, "10.0.0.1:1001", target));
  // The first attempt (at 0 s) leaves the window after 60 s.
  clock.Advance(11s);
  EXPECT_TRUE(store.Join(kId, "10.0.0.1:1000", target));
  EXPECT_EQ(store.Join(kId, "10.0.0.1:1000", target).error(), kErrRateLimited);
  clock.Advance(61s);
  store.GC();
  EXPECT_TRUE(store.Join(kId, "10.0.0.1:1000", target));
}

}  // namespace
}  // namespace kestrune::pairing
