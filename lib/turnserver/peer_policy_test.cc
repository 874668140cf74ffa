#include "lib/turnserver/peer_policy.h"

#include <gtest/gtest.h>

namespace kestrune::turnserver {
namespace {

namespace ip = boost::asio::ip;

constexpr uint16_t kPort = 40000;  // no own port below

// Every address by itself, with the default policy and with loopback
// allowed: what no option opens, what only the loopback switch opens, what
// an operator's range may open, and what is reachable as it is.
TEST(PeerPolicy, AddressTable) {
  enum Verdict { kNever, kLoopback, kSpecial, kOpen };
  struct Case {
    const char* ip;
    Verdict verdict;
  };
  const Case cases[] = {
      // Never a unicast peer.
      {"0.0.0.0", kNever},
      {"0.1.2.3", kNever},
      {"::", kNever},
      {"224.0.0.1", kNever},
      {"239.255.255.250", kNever},
      {"ff02::1", kNever},
      {"255.255.255.255", kNever},
      // This machine.
      {"127.0.0.1", kLoopback},
      {"127.255.255.254", kLoopback},
      {"::1", kLoopback},
      // Not on the internet.
      {"10.0.0.1", kSpecial},
      {"10.255.255.255", kSpecial},
      {"172.16.0.1", kSpecial},
      {"172.31.255.254", kSpecial},
      {"192.168.1.1", kSpecial},
      {"100.64.0.1", kSpecial},
      {"100.127.255.254", kSpecial},
      {"169.254.169.254", kSpecial},  // cloud metadata
      {"192.0.0.8", kSpecial},
      {"192.0.2.10", kSpecial},
      {"198.51.100.1", kSpecial},
      {"203.0.113.9", kSpecial},
      {"192.88.99.1", kSpecial},
      {"198.18.0.1", kSpecial},
      {"198.19.255.254", kSpecial},
      {"240.0.0.1", kSpecial},
      {"255.255.255.254", kSpecial},
      {"fe80::1", kSpecial},
      {"fec0::1", kSpecial},
      {"fc00::1", kSpecial},
      {"fd12:3456::1", kSpecial},
      {"2001:db8::1", kSpecial},
      {"3fff::1", kSpecial},
      {"2001:2::1", kSpecial},
      {"100::1", kSpecial},
      {"64:ff9b:1::a00:1", kSpecial},  // local-use NAT64
      {"4000::1", kSpecial},           // outside global unicast
      // Public, including the neighbours of every range above.
      {"1.1.1.1", kOpen},
      {"9.255.255.255", kOpen},
      {"11.0.0.0", kOpen},
      {"100.63.255.255", kOpen},
      {"100.128.0.0", kOpen},
      {"128.0.0.1", kOpen},
      {"169.253.255.255", kOpen},
      {"172.15.255.255", kOpen},
      {"172.32.0.0", kOpen},
      {"192.167.255.255", kOpen},
      {"198.17.255.255", kOpen},
      {"198.20.0.0", kOpen},
      {"223.255.255.255", kOpen},
      {"2a00:1450:4001::1", kOpen},
      {"2001:db9::1", kOpen},
      // IPv6 forms carrying an IPv4 address take its verdict.
      {"::ffff:127.0.0.1", kLoopback},  // IPv4-mapped
      {"::127.0.0.1", kLoopback},       // IPv4-compatible
      {"::2", kNever},                  // IPv4-compatible 0.0.0.2
      {"::ffff:0.0.0.0", kNever},
      {"::ffff:224.0.0.251", kNever},
      {"::ffff:255.255.255.255", kNever},
      {"::ffff:10.0.0.1", kSpecial},
      {"::ffff:169.254.169.254", kSpecial},
      {"::192.168.0.1", kSpecial},
      {"::ffff:1.1.1.1", kOpen},
      {"64:ff9b::a00:1", kSpecial},           // NAT64 of 10.0.0.1
      {"64:ff9b::a9fe:a9fe", kSpecial},       // NAT64 of 169.254.169.254
      {"64:ff9b::7f00:1", kLoopback},         // NAT64 of 127.0.0.1
      {"64:ff9b::101:101", kOpen},            // NAT64 of 1.1.1.1
      {"2002:c0a8:101::1", kSpecial},         // 6to4 of 192.168.1.1
      {"2002:a9fe:a9fe::1", kSpecial},        // 6to4 of 169.254.169.254
      {"2002:101:101::1", kOpen},             // 6to4 of 1.1.1.1
      {"2001:0:101:101::f5ff:fffe", kSpecial},  // Teredo, client 10.0.0.1
      {"2001:0:a00:1::fefe:fefe", kSpecial},    // Teredo, server 10.0.0.1
      {"2001:0:101:101::fefe:fefe", kOpen},     // Teredo, both 1.1.1.1
  };
  PeerPolicyOptions with_loopback;
  with_loopback.allow_loopback = true;
  const PeerPolicy closed;
  const PeerPolicy loopback(with_loopback);
  for (const Case& c : cases) {
    const auto addr = ip::make_address(c.ip);
    EXPECT_EQ(closed.Allowed(addr, kPort), c.verdict == kOpen) << c.ip;
    EXPECT_EQ(loopback.Allowed(addr, kPort), c.verdict == kOpen || c.verdict == kLoopback) << c.ip << " (loopback)";
  }
}

// What an operator opens, and what stays closed whatever is opened: the
// node's own addresses on every port, and its listeners on loopback.
TEST(PeerPolicy, OperatorRangesOwnAddressesAndPorts) {
  PeerPolicyOptions o;
  o.allow_loopback = true;
  o.allow = ParsePeerRanges("10.20.0.0/16, 169.254.169.254, fd00::/8, 0.0.0.0/0").value();
  o.own_addresses = {ip::make_address("10.20.0.5"), ip::make_address("203.0.113.7"), ip::make_address("127.0.0.1"),
                     ip::make_address("2a00:1450::7")};
  o.own_ports = {{8765, 8767}, {49160, 49200}};
  const PeerPolicy policy(o);
  struct Case {
    const char* ip;
    uint16_t port;
    bool allowed;
  };
  const Case cases[] = {
      {"10.20.30.40", 5000, true},
      {"10.21.0.1", 5000, true},  // opened by 0.0.0.0/0 ...
      {"169.254.169.254", 80, true},
      {"fd00::1", 5000, true},
      {"fe80::1", 5000, false},     // ... which opens no IPv6 range
      {"224.0.0.1", 5000, false},   // never opened
      {"0.0.0.0", 5000, false},
      {"10.20.0.5", 5000, false},   // the node itself, on any port
      {"10.20.0.5", 8765, false},
      {"203.0.113.7", 53, false},
      {"::ffff:203.0.113.7", 53, false},
      {"64:ff9b::cb00:7107", 53, false},
      {"2a00:1450::7", 443, false},
      {"127.0.0.1", 5000, true},    // loopback: only the own ports are closed
      {"127.0.0.1", 8764, true},
      {"127.0.0.1", 8765, false},
      {"127.0.0.1", 8767, false},
      {"127.0.0.1", 8768, true},
      {"127.0.0.2", 49160, false},
      {"127.0.0.1", 49200, false},
      {"::1", 8766, false},
      {"::ffff:127.0.0.1", 49180, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy.Allowed(ip::make_address(c.ip), c.port), c.allowed) << c.ip << " port " << c.port;
  }

  // Loopback is the switch's alone.
  o.allow_loopback = false;
  o.allow = ParsePeerRanges("127.0.0.0/8,::1").value();
  EXPECT_FALSE(PeerPolicy(o).Allowed(ip::make_address("127.0.0.1"), 5000));

  // A port on the node's own address opened on purpose (a media socket).
  o.open_own_port = [](uint16_t port) { return port == 40000; };
  EXPECT_TRUE(PeerPolicy(o).Allowed(ip::make_address("203.0.113.7"), 40000));
  EXPECT_FALSE(PeerPolicy(o).Allowed(ip::make_address("203.0.113.7"), 40001));
}

TEST(PeerPolicy, RangeSyntax) {
  const auto r = ParsePeerRange("10.1.2.3/8").value();  // host bits dropped
  EXPECT_EQ(r.base, ip::make_address("10.0.0.0"));
  EXPECT_EQ(r.prefix, 8u);
  EXPECT_TRUE(r.Contains(ip::make_address("10.255.0.1")));
  EXPECT_FALSE(r.Contains(ip::make_address("11.0.0.1")));
  EXPECT_FALSE(r.Contains(ip::make_address("::ffff:10.0.0.1")));
  EXPECT_EQ(ParsePeerRange("fd00::1/7").value().base, ip::make_address("fc00::"));
  EXPECT_EQ(ParsePeerRange("192.0.2.7").value().prefix, 32u);
  EXPECT_EQ(ParsePeerRanges(" ").value().size(), 0u);
  EXPECT_EQ(ParsePeerRanges("10.0.0.0/8 , fd00::/8").value().size(), 2u);
  for (const char* bad : {"10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1", "example.org/8",
                          "10.0.0/8", "fe80::1%eth0/64", "10.0.0.0/8,", ",10.0.0.0/8", "10.0.0.0/8,,fd00::/8"}) {
    auto got = ParsePeerRanges(bad);
    EXPECT_FALSE(got) << bad;
  }
  EXPECT_EQ(ParsePeerRanges("10.0.0.0/8,10.0.0/8").error().Text(), "peer range \"10.0.0/8\": not an IP address");
}

}  // namespace
}  // namespace kestrune::turnserver
