// Wire format, framing and message authorship, on annotated bytes.
#include "lib/pubsub/rpc.h"

#include <gtest/gtest.h>

#include "lib/p2p/test_keys.h"
#include "lib/pubsub/sign.h"

namespace kestrune::pubsub {
namespace {

Bytes Hex(std::string_view h) {
  auto b = HexDecode(h);
  EXPECT_TRUE(b) << h;
  return b ? std::move(*b) : Bytes{};
}
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

WireMessage Sample() {
  WireMessage m;
  m.from = Hex("0102");
  m.data = Bytes{};  // present but empty: still encoded
  m.seqno = Hex("00000000000000ff");
  m.topic = "t";
  m.signature = Hex("aabb");
  return m;
}

TEST(PubsubRpc, EncodesEveryPartAsProtobufDoes) {
  struct Case {
    const char* name;
    Rpc rpc;
    std::string_view hex;
  };
  Rpc sub;
  sub.subscriptions = {SubOpts{true, "t"}, SubOpts{false, "u"}};
  Rpc pub;
  pub.publish.push_back(Sample());
  Rpc ctl;
  ctl.control.emplace();
  ctl.control->ihave.push_back(IHave{"t", {Hex("aa"), Hex("bbcc")}});
  ctl.control->iwant.push_back(IWant{{Hex("aa")}});
  ctl.control->graft.push_back(Graft{"t"});
  ctl.control->prune.push_back(Prune{"t", {Hex("01")}, 60});
  const Case cases[] = {
      {"subscriptions", sub,
       "0a05"          // subscriptions, 5 bytes
       "0801"          //   subscribe: true
       "120174"        //   topicid: "t"
       "0a05"          // subscriptions, 5 bytes
       "0800"          //   subscribe: false (written: the field is set)
       "120175"},      //   topicid: "u"
      {"message", pub,
       "1217"                  // publish, 23 bytes
       "0a020102"              //   from
       "1200"                  //   data: empty, present
       "1a0800000000000000ff"  //   seqno
       "220174"                //   topic: "t"
       "2a02aabb"},            //   signature
      {"control", ctl,
       "1a22"              // control, 34 bytes
       "0a0a"              //   ihave, 10 bytes
       "0a0174"            //     topicID "t"
       "1201aa"            //     messageIDs
       "1202bbcc"          //     messageIDs
       "1203"              //   iwant, 3 bytes
       "0a01aa"            //     messageIDs
       "1a03"              //   graft, 3 bytes
       "0a0174"            //     topicID "t"
       "220a"              //   prune, 10 bytes
       "0a0174"            //     topicID "t"
       "12030a0101"        //     peers { peerID 01 }
       "183c"},            //     backoff 60
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes want = Hex(c.hex);
    EXPECT_EQ(HexEncode(c.rpc.Encode()), HexEncode(want));
    auto back = Rpc::Decode(want);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.rpc);
  }
}

TEST(PubsubRpc, DecodeSkipsUnknownFieldsAndKeepsPresence) {
  // RPC field 9 (unknown), control with an IDONTWANT (field 5) only, and a
  // message without data.
  const Bytes in = Hex(
      "4a0100"        // field 9, bytes 00: skipped
      "1a04"          // control, 4 bytes
      "2a02"          //   idontwant, 2 bytes: ignored
      "0a00"
      "1205"          // publish, 5 bytes
      "0a0101"        //   from 01
      "2200");        //   topic ""
  auto r = Rpc::Decode(in);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->control);
  EXPECT_TRUE(r->control->Empty());
  ASSERT_EQ(r->publish.size(), 1u);
  EXPECT_FALSE(r->publish[0].data.has_value());
  EXPECT_EQ(r->publish[0].topic, std::optional<std::string>(""));
  // Present-but-empty and absent sign differently.
  WireMessage with_data = r->publish[0];
  with_data.data = Bytes{};
  EXPECT_NE(SigningInput(with_data), SigningInput(r->publish[0]));
}

TEST(PubsubRpc, MalformedInputIsAnError) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"truncated tag varint", "8a"},
      {"length past the end", "0a05080112"},
      {"field zero", "0000"},
      {"subscriptions as varint", "0801"},
      {"subscribe flag as bytes", "0a03" "0a0101"},
      {"message from as varint", "1202" "0801"},
      {"two topics in one message", "1206" "220174" "220175"},
      {"graft topic as varint", "1a04" "1a020801"},
      {"prune backoff as bytes", "1a04" "22021a00"},
      {"truncated ihave", "1a03" "0a0312"},
      {"group wire type", "0b"},
  };
  for (const auto& [name, hex] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Rpc::Decode(Hex(hex)));
  }
  EXPECT_TRUE(Rpc::Decode(Bytes{}));  // an empty RPC is valid (a keep-alive)
}

TEST(PubsubFrames, SplitsStreamsAndRefusesBadLengths) {
  Rpc a;
  a.subscriptions = {SubOpts{true, "t"}};
  Bytes stream = EncodeFramed(a);
  EXPECT_EQ(HexEncode(stream), "07" "0a050801120174");
  Bytes two = stream;
  two.insert(two.end(), stream.begin(), stream.end());

  // Byte by byte, and both frames in one feed.
  FrameReader r(64);
  Bytes body;
  int frames = 0;
  for (uint8_t b : two) {
    r.Feed(ByteView(&b, 1));
    while (r.Next(body) == FrameReader::State::kFrame) {
      ++frames;
      EXPECT_EQ(body, a.Encode());
    }
  }
  EXPECT_EQ(frames, 2);
  EXPECT_TRUE(r.Empty());
  FrameReader whole(64);
  whole.Feed(two);
  EXPECT_EQ(whole.Next(body), FrameReader::State::kFrame);
  EXPECT_EQ(whole.Next(body), FrameReader::State::kFrame);
  EXPECT_EQ(whole.Next(body), FrameReader::State::kNeedMore);

  FrameReader small(6);  // 7-byte body over a 6-byte bound, refused from the prefix
  small.Feed(Hex("07"));
  EXPECT_EQ(small.Next(body), FrameReader::State::kTooLarge);
  FrameReader bad(64);
  bad.Feed(Hex("8000"));  // non-minimal varint
  EXPECT_EQ(bad.Next(body), FrameReader::State::kBadLength);
  FrameReader huge(1 << 20);
  huge.Feed(Hex("ffffffffffffffffff01"));  // past 63 bits
  EXPECT_NE(huge.Next(body), FrameReader::State::kFrame);
}

TEST(PubsubSign, SigningInputIsPrefixAndMessageWithoutAuth) {
  WireMessage m = Sample();
  m.key = Hex("0801");
  EXPECT_EQ(HexEncode(SigningInput(m)),
            HexEncode(B("libp2p-pubsub:")) +
                "0a020102"              // from
                "1200"                  // data (empty, present)
                "1a0800000000000000ff"  // seqno
                "220174");              // topic; no signature, no key
  EXPECT_EQ(HexEncode(SeqnoBytes(0x0102030405060708)), "0102030405060708");
  // No author key to name it by: `key` does not parse, `from` inlines none.
  EXPECT_FALSE(MessageId(m));
  m.key.reset();
  EXPECT_FALSE(MessageId(m));
}

class PubsubSignKeys : public ::testing::TestWithParam<p2p::testing::TestKey> {};

TEST_P(PubsubSignKeys, SignedMessagesVerifyAndTamperingIsCaught) {
  const auto& tk = GetParam();
  auto priv = p2p::PrivateKey::Unmarshal(Hex(tk.private_hex));
  ASSERT_TRUE(priv);
  auto self = p2p::PeerId::Parse(tk.peer_id);
  ASSERT_TRUE(self);
  auto m = SignMessage(*priv, *self, "topic", B("hello"), SeqnoBytes(7));
  ASSERT_TRUE(m) << m.error().Text();
  // The key travels only when the peer ID does not carry it.
  EXPECT_EQ(m->key.has_value(), !self->ExtractPublicKey().has_value());
  if (m->key) {
    EXPECT_EQ(HexEncode(*m->key), tk.public_hex);
  }

  // Through the wire and back, it still verifies.
  Rpc r;
  r.publish.push_back(*m);
  auto back = Rpc::Decode(r.Encode());
  ASSERT_TRUE(back);
  auto author = VerifyMessage(back->publish.at(0));
  ASSERT_TRUE(author) << author.error().Text();
  EXPECT_EQ(*author, *self);
  // Named by the author's key protobuf ‖ seqno, whether the key came inlined
  // in the peer ID or in `key`.
  auto id = MessageId(back->publish.at(0));
  ASSERT_TRUE(id);
  EXPECT_EQ(HexEncode(*id), std::string(tk.public_hex) + "0000000000000007");

  auto other = p2p::PrivateKey::GenerateEd25519();
  const auto other_id = p2p::PeerId::FromPublicKey(*other.GetPublic());
  struct Tamper {
    const char* name;
    void (*f)(WireMessage&, const p2p::PeerId&);
  };
  const Tamper tampers[] = {
      {"data", [](WireMessage& w, const p2p::PeerId&) { w.data->push_back('!'); }},
      {"data absent", [](WireMessage& w, const p2p::PeerId&) { w.data.reset(); }},
      {"topic", [](WireMessage& w, const p2p::PeerId&) { *w.topic = "other"; }},
      {"seqno", [](WireMessage& w, const p2p::PeerId&) { (*w.seqno)[7] ^= 1; }},
      {"short seqno", [](WireMessage& w, const p2p::PeerId&) { w.seqno->pop_back(); }},
      {"no signature", [](WireMessage& w, const p2p::PeerId&) { w.signature.reset(); }},
      {"no from", [](WireMessage& w, const p2p::PeerId&) { w.from.reset(); }},
      {"garbage from", [](WireMessage& w, const p2p::PeerId&) { w.from = Bytes{1, 2, 3}; }},
      {"other author", [](WireMessage& w, const p2p::PeerId& o) { w.from = o.Raw(); }},
      {"garbage key", [](WireMessage& w, const p2p::PeerId&) { w.key = Bytes{8}; }},
  };
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.name);
    WireMessage w = *m;
    t.f(w, other_id);
    EXPECT_FALSE(VerifyMessage(w));
  }
}

INSTANTIATE_TEST_SUITE_P(AllKeyTypes, PubsubSignKeys, ::testing::ValuesIn(p2p::testing::kTestKeys),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::pubsub
