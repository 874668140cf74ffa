#include <gtest/gtest.h>

#include "lib/p2p/identify.h"

namespace kestrune::p2p::identify {
namespace {

TEST(Identify, EncodesFieldsInWireOrderAndDecodes) {
  Message m;
  m.public_key = Bytes{0x08, 0x01};
  m.listen_addrs = {Bytes{0x04, 127, 0, 0, 1, 0x06, 0x0f, 0xa1}};
  m.protocols = {"/ipfs/ping/1.0.0"};
  m.observed_addr = Bytes{0x04, 1, 2, 3, 4};
  m.protocol_version = "ipfs/0.1.0";
  m.agent_version = "k";
  Bytes enc = m.Encode();
  // 0a 02 0801 | 12 08 047f000001060fa1 | 1a 10 "/ipfs/ping/1.0.0" | 22 05 0401020304 |
  // 2a 0a "ipfs/0.1.0" | 32 01 "k"
  EXPECT_EQ(HexEncode(enc),
            "0a020801"
            "1208047f000001060fa1"
            "1a102f697066732f70696e672f312e302e30"
            "22050401020304"
            "2a0a697066732f302e312e30"
            "32016b");
  auto d = Message::Decode(enc).value();
  EXPECT_EQ(d.public_key, m.public_key);
  EXPECT_EQ(d.listen_addrs, m.listen_addrs);
  EXPECT_EQ(d.protocols, m.protocols);
  EXPECT_EQ(d.observed_addr, m.observed_addr);
  EXPECT_EQ(d.agent_version, m.agent_version);
  EXPECT_FALSE(d.signed_peer_record);
  // Length-delimited on the wire.
  Bytes delim = EncodeDelimited(m);
  EXPECT_EQ(delim[0], enc.size());
}

TEST(Identify, UnknownFieldsSkippedMalformedRefused) {
  // field 7 varint, then field 6 "x"
  auto d = Message::Decode(HexDecode("3801" "320178").value());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->agent_version, "x");
  for (std::string_view hex : {"0a05", "32", "ff", "0b"}) EXPECT_FALSE(Message::Decode(HexDecode(hex).value())) << hex;
}

}  // namespace
}  // namespace kestrune::p2p::identify
