#include "lib/turnserver/peer_policy.h"

#include <gtest/gtest.h>

namespace kestrune::turnserver {
namespace {

TEST(PeerPolicy, AddressForms) {
  struct Case {
    const char* ip;
    bool allowed;        // with allow_loopback = false
    bool with_loopback;  // with allow_loopback = true
  };
  const Case cases[] = {
      {"127.0.0.1", false, true},
      {"127.255.255.254", false, true},
      {"::1", false, true},
      {"::ffff:127.0.0.1", false, true},  // IPv4-mapped loopback
      {"::127.0.0.1", false, true},       // IPv4-compatible loopback
      {"0.0.0.0", false, false},
      {"0.1.2.3", false, false},
      {"::", false, false},
      {"::ffff:0.0.0.0", false, false},
      {"::0.1.2.3", false, false},
      {"224.0.0.1", false, false},
      {"239.255.255.250", false, false},
      {"ff02::1", false, false},
      {"::ffff:224.0.0.251", false, false},
      {"255.255.255.255", false, false},
      {"::ffff:255.255.255.255", false, false},
      {"192.0.2.10", true, true},
      {"10.0.0.1", true, true},
      {"128.0.0.1", true, true},  // next to 127/8
      {"223.255.255.255", true, true},
      {"255.255.255.254", true, true},
      {"2001:db8::1", true, true},
      {"::ffff:192.0.2.10", true, true},
      {"::2", false, false},  // IPv4-compatible 0.0.0.2
      {"fe80::1", true, true},
  };
  for (const Case& c : cases) {
    const auto ip = boost::asio::ip::make_address(c.ip);
    EXPECT_EQ(PeerAllowed(ip, false), c.allowed) << c.ip;
    EXPECT_EQ(PeerAllowed(ip, true), c.with_loopback) << c.ip << " with loopback allowed";
  }
}

}  // namespace
}  // namespace kestrune::turnserver
