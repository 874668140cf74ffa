#include "lib/kad/message.h"

#include <gtest/gtest.h>

namespace kestrune::kad {
namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

TEST(KadMessage, EncodesFieldsInWireOrder) {
  Message m;
  m.type = MessageType::kGetValue;
  m.key = B({'k'});
  m.record = Record{B({'k'}), B({'v'}), "t"};
  m.closer_peers.push_back(PeerInfo{B({0x00, 0x01, 0xaa}), {B({0x04, 127, 0, 0, 1})}, ConnectionType::kConnected});
  m.cluster_level_raw = -1;
  const Bytes want = B({
      0x08, 0x01,                                            // type = GET_VALUE
      0x12, 0x01, 'k',                                       // key
      0x1a, 0x09, 0x0a, 0x01, 'k', 0x12, 0x01, 'v', 0x2a, 0x01, 't',  // record {key, value, timeReceived}
      0x42, 0x0e,                                            // closerPeers
      0x0a, 0x03, 0x00, 0x01, 0xaa,                          //   id
      0x12, 0x05, 0x04, 127, 0, 0, 1,                        //   addrs
      0x18, 0x01,                                            //   connection = CONNECTED
      0x50, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,  // clusterLevelRaw = -1 (int32, ten bytes)
  });
  EXPECT_EQ(m.Encode(), want);
  auto back = Message::Decode(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(KadMessage, PutValueIsTheAbsentType) {
  Message m;
  m.type = MessageType::kPutValue;
  m.key = B({'a'});
  EXPECT_EQ(m.Encode(), B({0x12, 0x01, 'a'}));
  auto back = Message::Decode(B({0x12, 0x01, 'a'}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, MessageType::kPutValue);
}

TEST(KadMessage, RefusesMalformedInput) {
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"unknown type", B({0x08, 0x06})},
      {"type as bytes", B({0x0a, 0x00})},
      {"truncated key", B({0x12, 0x05, 'a'})},
      {"record not a message", B({0x1a, 0x02, 0xff, 0xff})},
      {"truncated varint", B({0x08, 0x80})},
      {"field number zero", B({0x00, 0x01})},
  };
  for (const auto& c : cases) EXPECT_FALSE(Message::Decode(c.in)) << c.name;
  // Unknown fields are skipped, as protobuf requires.
  EXPECT_TRUE(Message::Decode(B({0x08, 0x05, 0x78, 0x01, 0x7d, 1, 2, 3, 4})));
}

TEST(KadMessage, BoundsRepeatedFields) {
  Message m;
  m.type = MessageType::kFindNode;
  for (size_t i = 0; i <= kMaxPeers; ++i) m.closer_peers.push_back(PeerInfo{B({1}), {}, {}});
  EXPECT_FALSE(Message::Decode(m.Encode()));
  m.closer_peers.resize(kMaxPeers);
  EXPECT_TRUE(Message::Decode(m.Encode()));
}

TEST(KadFrameReader, SplitsAStreamFedInPieces) {
  Message a;
  a.type = MessageType::kPing;
  Message b;
  b.type = MessageType::kFindNode;
  b.key = Bytes(300, 7);  // a two-byte length prefix
  Bytes stream = EncodeFramed(a);
  const Bytes fb = EncodeFramed(b);
  stream.insert(stream.end(), fb.begin(), fb.end());
  FrameReader r(1 << 20);
  std::vector<Message> got;
  for (uint8_t byte : stream) {
    r.Feed(ByteView(&byte, 1));
    Bytes body;
    while (r.Next(body) == FrameReader::State::kMessage) got.push_back(*Message::Decode(body));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  EXPECT_TRUE(r.Empty());
}

TEST(KadFrameReader, RefusesOversizeAndNonMinimalLengths) {
  Bytes body;
  FrameReader big(100);
  big.Feed(B({0x65}));  // 101
  EXPECT_EQ(big.Next(body), FrameReader::State::kTooLarge);
  FrameReader padded(100);
  padded.Feed(B({0x81, 0x00}));  // 1, written in two bytes
  EXPECT_EQ(padded.Next(body), FrameReader::State::kBadLength);
  FrameReader huge(4 << 20);
  huge.Feed(B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}));
  EXPECT_EQ(huge.Next(body), FrameReader::State::kTooLarge);
}

}  // namespace
}  // namespace kestrune::kad
