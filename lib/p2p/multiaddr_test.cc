// Binary forms were produced by js-libp2p (@multiformats/multiaddr).
#include <gtest/gtest.h>

#include "lib/p2p/multiaddr.h"

namespace kestrune::p2p {
namespace {

// Decodes to the 38-byte multihash (length 0x26) that ends the dns4 case below.
constexpr std::string_view kPeer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

// Takes each case from text to bytes and back to text, then from bytes to an equal address. Since
// ToString is compared with the input, the texts in the table must already be canonical.
TEST(Multiaddr, TextAndBinaryForms) {
  struct Case {
    std::string text;
    std::string hex;  // code varint, then value
  };
  const Case cases[] = {
      // 04 ip4 | 7f000001 | 06 tcp | 0fa1 (4001)
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      // 29 ip6 | 16 bytes | 06 tcp | 0050
      {"/ip6/::1/tcp/80", "2900000000000000000000000000000001060050"},
      {"/ip6/2001:db8::ff00:42:8329/tcp/4001", "2920010db8000000000000ff0000428329060fa1"},
      // 9102 udp (273) | ffff
      {"/ip4/1.2.3.4/udp/65535", "04010203049102ffff"},
      // 35 dns | 03 length | "a.b"
      {"/dns/a.b/tcp/1", "3503612e62060001"},
      {"/dns6/x/tcp/2", "370178060002"},
      // 36 dns4 | 0b "example.com" | 06 01bb | a503 p2p (421) | 26 length | multihash
      {"/dns4/example.com/tcp/443/p2p/" + std::string(kPeer),
       "360b6578616d706c652e636f6d0601bba503260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27"
       "e"},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::Parse(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().Text();
    EXPECT_EQ(HexEncode(m->ToBytes()), c.hex) << c.text;
    EXPECT_EQ(m->ToString(), c.text);
    auto back = Multiaddr::FromBytes(HexDecode(c.hex).value());
    ASSERT_TRUE(back) << c.hex;
    EXPECT_EQ(*back, *m);
  }
  // The old protocol name and a trailing slash are accepted; text comes out
  // canonical.
  EXPECT_EQ(Multiaddr::Parse("/ip4/10.0.0.1/tcp/1/ipfs/" + std::string(kPeer) + "/").value().ToString(),
            "/ip4/10.0.0.1/tcp/1/p2p/" + std::string(kPeer));
}

// The text cases cover a missing slash, a missing or empty value, bad addresses and ports, an
// unlisted protocol and an invalid peer ID.
TEST(Multiaddr, RefusesMalformedInput) {
  for (std::string_view bad : {"", "/", "ip4/1.2.3.4", "/ip4", "/ip4/1.2.3", "/ip4/1.2.3.4/tcp/65536",
                               "/ip4/1.2.3.4/tcp/-1", "/ip4/1.2.3.4/tcp/0x10", "/ip6/1.2.3.4", "/quic/1",
                               "/dns4//tcp/1", "/p2p/notapeer"}) {
    EXPECT_FALSE(Multiaddr::Parse(bad)) << bad;
  }
  // In order: empty input, ip4 without a value, ip4 with three bytes, tcp without a port, an
  // unfinished varint, a dns length of 5 with 3 bytes present, a p2p value that is no peer ID, and
  // a varint running past nine bytes.
  for (std::string_view hex : {"", "04", "047f0000", "06", "fe", "3505612e62", "a50302ffff", "9999999999999999999901"}) {
    EXPECT_FALSE(Multiaddr::FromBytes(HexDecode(hex).value())) << hex;
  }
}

TEST(Multiaddr, SplitsPeerIdAndFindsTcpTarget) {
  auto full = Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001/p2p/" + std::string(kPeer)).value();
  auto [base, id] = full.SplitP2p();
  EXPECT_EQ(base.ToString(), "/ip4/127.0.0.1/tcp/4001");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ToString(), kPeer);
  // Putting the ID back must restore the full address, component by component.
  EXPECT_EQ(base.WithP2p(*id), full);

  auto t = full.Tcp();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "127.0.0.1");
  EXPECT_EQ(t->port, 4001);
  EXPECT_FALSE(t->is_dns);

  auto d = Multiaddr::Parse("/dns/example.com/tcp/1").value().Tcp();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_dns);
  // UDP in second place gives no TCP target, though the host is a valid literal.
  EXPECT_FALSE(Multiaddr::Parse("/ip4/1.2.3.4/udp/1").value().Tcp());
  // Without a trailing p2p component, the second half of the split is nullopt.
  EXPECT_FALSE(Multiaddr::Parse("/ip4/1.2.3.4").value().SplitP2p().second);
}

}  // namespace
}  // namespace kestrune::p2p
