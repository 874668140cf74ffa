#include "lib/turnserver/allocation.h"

#include <gtest/gtest.h>

namespace kestrune::turnserver {
namespace {

using boost::asio::ip::make_address;
using Bind = PermissionTable::BindResult;

const TimePoint kT0{std::chrono::seconds(1700000000)};

TEST(PermissionTable, PermissionsExpireAndAreBounded) {
  PermissionTable t(2, 2);
  const boost::asio::ip::address a = make_address("192.0.2.1"), b = make_address("192.0.2.2"),
                                 c = make_address("192.0.2.3");
  const boost::asio::ip::address ab[] = {a, b, a};
  ASSERT_TRUE(t.Permit(ab, kT0));
  EXPECT_TRUE(t.Permitted(a, kT0 + std::chrono::seconds(299)));
  EXPECT_FALSE(t.Permitted(a, kT0 + kPermissionLifetime));
  EXPECT_FALSE(t.Permitted(c, kT0));
  // Full: a request naming a new address installs nothing, not even the old one's refresh.
  const boost::asio::ip::address ac[] = {a, c};
  EXPECT_FALSE(t.Permit(ac, kT0 + std::chrono::seconds(100)));
  EXPECT_FALSE(t.Permitted(a, kT0 + std::chrono::seconds(350)));
  // Once the old ones expired there is room again.
  EXPECT_TRUE(t.Permit(ac, kT0 + kPermissionLifetime));
  EXPECT_EQ(t.Permissions(), 2u);
}

TEST(PermissionTable, ChannelRebindingRules) {
  PermissionTable t(8, 2);
  const stun::Endpoint p1{make_address("192.0.2.1"), 5000}, p2{make_address("192.0.2.1"), 5001},
      p3{make_address("192.0.2.3"), 5000};
  ASSERT_EQ(t.Bind(0x4000, p1, kT0), Bind::kOk);
  EXPECT_TRUE(t.Permitted(p1.ip, kT0));  // the binding installs the permission
  EXPECT_EQ(t.ChannelPeer(0x4000, kT0), p1);
  EXPECT_EQ(t.PeerChannel(p1, kT0), 0x4000);
  EXPECT_EQ(t.Bind(0x4000, p1, kT0 + std::chrono::seconds(10)), Bind::kOk);  // refresh
  EXPECT_EQ(t.Bind(0x4000, p2, kT0), Bind::kConflict);                       // number taken by another peer
  EXPECT_EQ(t.Bind(0x4001, p1, kT0), Bind::kConflict);                       // peer has another number
  EXPECT_EQ(t.Bind(0x4001, p2, kT0), Bind::kOk);
  EXPECT_EQ(t.Bind(0x4002, p3, kT0), Bind::kFull);

  // Expired at 610 s: no longer relayed, but neither number nor peer is
  // free for another binding during the cool-down.
  const TimePoint expired = kT0 + std::chrono::seconds(10) + kChannelLifetime;
  EXPECT_FALSE(t.ChannelPeer(0x4000, expired));
  EXPECT_FALSE(t.PeerChannel(p1, expired));
  EXPECT_EQ(t.Bind(0x4000, p3, expired), Bind::kConflict);
  EXPECT_EQ(t.Bind(0x4000, p1, expired), Bind::kOk);  // the same pair may be renewed
  const TimePoint free = expired + kChannelLifetime + kChannelCooldown;
  t.Sweep(free);
  EXPECT_EQ(t.Channels(), 0u);
  EXPECT_EQ(t.Permissions(), 0u);
  EXPECT_EQ(t.Bind(0x4000, p3, free), Bind::kOk);
}

}  // namespace
}  // namespace kestrune::turnserver
