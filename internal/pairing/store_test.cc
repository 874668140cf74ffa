#include "internal/pairing/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/test_wait.h"
#include "lib/limits/refusals.h"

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
  ASSERT_TRUE(store.Create(kId, "alice", initiator));
  EXPECT_EQ(store.Create(kId, "bob", target).error(), kErrAlreadyExists);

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
  EXPECT_EQ(store.Create(kId, "alice", initiator).error(), kErrAlreadyExists);
  EXPECT_EQ(store.Join(kId, "10.0.0.1:1002", target).error(), kErrNotFound);
  EXPECT_FALSE(store.Lookup(kId));
  ASSERT_TRUE(store.Create(kId, "alice", initiator));

  // The janitor removes what nobody touches.
  clock.Advance(5min + 1s);
  store.GC();
  ASSERT_TRUE(store.Create(kId, "alice", initiator));
  store.Delete(kId);
  EXPECT_FALSE(store.Lookup(kId));
}

// The janitor frees the identifier of an expired session on its own.
TEST(PairingStore, JanitorDropsExpiredSessionsEveryThirtySeconds) {
  ManualClock clock;
  Store store(kSessionTtl, clock);
  auto initiator = std::make_shared<NullConn>();
  ASSERT_TRUE(store.Create(kId, "alice", initiator));
  auto janitor = StartJanitor(store, clock);
  clock.Advance(5min + 1s);  // expired, and a tick is due
  EXPECT_TRUE(kestrune::testing::WaitFor([&] { return bool(store.Create(kId, "alice", initiator)); }, 5s, 2ms));
}

TEST(PairingStore, FiveJoinAttemptsPerHostInAnySixtySeconds) {
  ManualClock clock;
  Store store(kSessionTtl, clock);
  auto initiator = std::make_shared<NullConn>(), target = std::make_shared<NullConn>();
  const uint64_t refused = limits::RefusedCount(limits::Refusal::kPairingJoinRate);
  // Failed attempts count too, and so do those of the host's other
  // connections.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(store.Join(kId, "10.0.0.1:" + std::to_string(1000 + i), target).error(), kErrNotFound) << i;
    clock.Advance(10s);
  }
  ASSERT_TRUE(store.Create(kId, "alice", initiator));
  EXPECT_EQ(store.Join(kId, "10.0.0.1:2000", target).error(), kErrRateLimited);
  EXPECT_EQ(limits::RefusedCount(limits::Refusal::kPairingJoinRate) - refused, 1u);
  // Another host counts on its own.
  EXPECT_TRUE(store.Join(kId, "10.0.0.2:1000", target));
  // The first attempt (at 0 s) leaves the window after 60 s.
  clock.Advance(11s);
  EXPECT_TRUE(store.Join(kId, "10.0.0.1:1000", target));
  EXPECT_EQ(store.Join(kId, "10.0.0.1:1000", target).error(), kErrRateLimited);
  clock.Advance(61s);
  store.GC();
  EXPECT_TRUE(store.Join(kId, "10.0.0.1:1000", target));
}

TEST(PairingStore, JoinAttemptsAreCountedByHost) {
  const struct {
    const char* addr;
    const char* key;
  } cases[] = {
      {"10.0.0.1:1000", "10.0.0.1"},
      {"[2001:db8:1:2:3:4:5:6]:1000", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff::1]:9", "2001:db8:1:2::/64"},  // the same /64
      {"[::1]:1000", "::/64"},
      {"[not an address]:1", "not an address"},
      {"no port", "no port"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinRateKey(c.addr), c.key) << c.addr;
}

// A key holds at most 16 open sessions; expired ones make room, other
// keys are counted apart, and a connection's sessions end with it.
TEST(PairingStore, SessionsPerKeyAreBoundedAndIndexedByOwner) {
  ManualClock clock;
  Store store(kSessionTtl, clock);
  auto first = std::make_shared<NullConn>(), second = std::make_shared<NullConn>();
  auto id = [](int i) { return fmt::format("{:032x}", i); };
  const uint64_t refused = limits::RefusedCount(limits::Refusal::kPairingSessionsPerKey);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(store.Create(id(i), "alice", first));
  clock.Advance(3min);
  for (int i = 8; i < 16; ++i) ASSERT_TRUE(store.Create(id(i), "alice", second));  // the same key, a second device
  EXPECT_EQ(store.Create(id(16), "alice", first).error(), kErrTooManySessions);
  EXPECT_EQ(limits::RefusedCount(limits::Refusal::kPairingSessionsPerKey) - refused, 1u);
  EXPECT_EQ(store.Create(id(0), "alice", first).error(), kErrAlreadyExists);  // the identifier is checked first
  ASSERT_TRUE(store.Create(id(100), "bob", first));

  // The first eight expire: they are dropped and their places taken.
  clock.Advance(2min + 1s);
  for (int i = 16; i < 24; ++i) ASSERT_TRUE(store.Create(id(i), "alice", first));
  EXPECT_EQ(store.CountOwned("alice"), 16u);
  EXPECT_FALSE(store.Lookup(id(0)));
  EXPECT_EQ(store.Create(id(24), "alice", first).error(), kErrTooManySessions);

  // The first connection ends: its sessions go, the second's stay, and
  // bob's are not alice's.
  store.EndConnection("alice", first);
  EXPECT_EQ(store.CountOwned("alice"), 8u);
  EXPECT_FALSE(store.Lookup(id(16)));
  EXPECT_TRUE(store.Lookup(id(8)));
  EXPECT_TRUE(store.Lookup(id(100)));
  // Deleting, expiring and collecting keep the index in step.
  store.Delete(id(8));
  EXPECT_EQ(store.CountOwned("alice"), 7u);
  clock.Advance(5min);
  store.GC();
  EXPECT_EQ(store.CountOwned("alice"), 0u);
  EXPECT_EQ(store.CountOwned("bob"), 0u);
}

}  // namespace
}  // namespace kestrune::pairing
