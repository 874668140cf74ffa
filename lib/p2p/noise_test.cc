#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "lib/p2p/noise.h"

namespace kestrune::p2p::noise {
namespace {

// Runs the handshake between two state machines, delivering each side's
// output to the other. `tamper` may change bytes in flight (index = message
// number 1..3).
struct Pair {
  PrivateKey a_id = PrivateKey::GenerateEd25519();
  PrivateKey b_id = PrivateKey::GenerateEd25519();
  Handshake a;
  Handshake b;
  Pair(std::optional<PeerId> expect = std::nullopt)
      : a(true, a_id, X25519Keypair::Generate(), expect), b(false, b_id, X25519Keypair::Generate()) {}
  PeerId BId() const { return PeerId::FromPublicKey(b_id.GetPublic().value()); }

  void Run(std::function<void(int, Bytes&)> tamper = nullptr) {
    Bytes m1 = a.Start();
    if (tamper) tamper(1, m1);
    Bytes m2, m3, none;
    if (b.Feed(m1, m2) != Handshake::State::kPending) return;
    if (tamper) tamper(2, m2);
    if (a.Feed(m2, m3) != Handshake::State::kDone) return;
    if (tamper) tamper(3, m3);
    b.Feed(m3, none);
  }
};

TEST(Noise, HandshakeAuthenticatesBothSidesAndEncrypts) {
  Pair p;
  p.a = Handshake(true, p.a_id, X25519Keypair::Generate(), p.BId());
  Bytes m1 = p.a.Start();
  // Message 1 is the bare ephemeral key: 00 20 ‖ 32 bytes.
  ASSERT_EQ(m1.size(), 34u);
  EXPECT_EQ(m1[0], 0);
  EXPECT_EQ(m1[1], 32);
  Bytes m2, m3, none;
  ASSERT_EQ(p.b.Feed(m1, m2), Handshake::State::kPending);
  ASSERT_EQ(p.a.Feed(m2, m3), Handshake::State::kDone) << p.a.Failure().Text();
  // The initiator's first transport frame may arrive glued to message 3.
  Transport ta = p.a.TakeTransport();
  ASSERT_TRUE(ta.Encrypt(AsBytes("hello"), m3));
  ASSERT_EQ(p.b.Feed(m3, none), Handshake::State::kDone) << p.b.Failure().Text();
  EXPECT_EQ(p.a.RemotePeer(), p.BId());
  EXPECT_EQ(p.b.RemotePeer(), PeerId::FromPublicKey(p.a_id.GetPublic().value()));

  Transport tb = p.b.TakeTransport();
  Bytes plain;
  ASSERT_TRUE(tb.Decrypt(p.b.TakeRemaining(), plain));
  EXPECT_EQ(AsText(plain), "hello");

  // A large write is split into frames of at most 65535 bytes, delivered in
  // arbitrary pieces.
  Bytes big(200000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  Bytes wire;
  ASSERT_TRUE(tb.Encrypt(big, wire));
  EXPECT_EQ(wire.size(), big.size() + 4 * (2 + kTagSize));  // 4 frames
  EXPECT_EQ((size_t{wire[0]} << 8) | wire[1], 65535u);
  Bytes got;
  for (size_t off = 0; off < wire.size(); off += 1000) {
    ASSERT_TRUE(ta.Decrypt(ByteView(wire).subspan(off, std::min<size_t>(1000, wire.size() - off)), got));
  }
  EXPECT_EQ(got, big);

  // Replayed or modified frames are refused: the nonce has moved on.
  Bytes again;
  EXPECT_FALSE(ta.Decrypt(ByteView(wire).first(65537), again));
}

// A frame encrypted from two pieces is the frame libsodium's AEAD makes of
// them joined, for every way the pieces meet ChaCha20's 64-byte blocks.
TEST(Noise, FrameFromTwoPiecesIsTheAeadOfBoth) {
  struct Case {
    size_t head, body;
  } cases[] = {{12, 0}, {12, 1}, {12, 52}, {12, 53}, {0, 100}, {64, 0}, {64, 65}, {12, kMaxPlaintext - 12}};
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.head) + " + " + std::to_string(c.body));
    Bytes joined(c.head + c.body);
    for (size_t i = 0; i < joined.size(); ++i) joined[i] = static_cast<uint8_t>(i * 29 + 3);
    const ByteView head = ByteView(joined).first(c.head), body = ByteView(joined).subspan(c.head);
    CipherState one, two;
    one.InitializeKey(key);
    two.InitializeKey(key);
    Transport gathered(one, CipherState()), whole(two, CipherState());
    // Nonces 0 and 1: a second frame must use the next one.
    Bytes got, want;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(gathered.EncryptFrame(head, body, got));
      ASSERT_TRUE(whole.Encrypt(joined, want));
    }
    EXPECT_EQ(got, want);
  }
  CipherState k;
  k.InitializeKey(key);
  Transport t(k, CipherState());
  Bytes out, big(kMaxPlaintext + 1);
  EXPECT_FALSE(t.EncryptFrame(ByteView(big).first(12), ByteView(big).subspan(12), out));  // one byte too long
  EXPECT_FALSE(t.EncryptFrame(ByteView(big).first(65), ByteView(big).subspan(65, 10), out));  // head too long
  EXPECT_TRUE(out.empty());
}

// The receive side decrypts frames where they lie in its buffer: frames
// split across reads of any size, and the partial frame moved to the front
// when the buffer runs out of room, come out as the plaintext that went in.
TEST(Noise, InPlaceReceiveReassemblesFramesSplitAcrossReads) {
  CipherState key;
  key.InitializeKey({7});
  Transport sender(key, CipherState()), receiver(CipherState(), key);
  Bytes plain, wire;
  // Full frames, a one-byte frame and an empty one, in one stream of frames.
  for (size_t n : {size_t{3 * kMaxPlaintext + 1000}, size_t{1}, size_t{0}, size_t{100000}}) {
    Bytes part(n);
    for (size_t i = 0; i < n; ++i) part[i] = static_cast<uint8_t>(plain.size() + i * 13);
    ASSERT_TRUE(sender.Encrypt(part, wire));
    plain.insert(plain.end(), part.begin(), part.end());
  }
  for (size_t read : {size_t{1}, size_t{1000}, size_t{65537}, size_t{100003}, wire.size()}) {
    SCOPED_TRACE(read);
    Transport r = receiver;
    Bytes got;
    for (size_t off = 0; off < wire.size();) {
      const std::span<uint8_t> space = r.ReadSpace();
      ASSERT_GE(space.size(), 2 + kMaxMessage);
      const size_t n = std::min({read, space.size(), wire.size() - off});
      std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(off), n, space.begin());
      r.Commit(n);
      off += n;
      for (;;) {
        auto frame = r.DecryptNext();
        ASSERT_TRUE(frame);
        if (!*frame) break;
        got.insert(got.end(), (*frame)->begin(), (*frame)->end());
      }
    }
    EXPECT_EQ(got, plain);
  }
  // A modified frame fails and poisons the channel.
  Transport r = receiver;
  wire[100] ^= 1;
  Bytes got;
  EXPECT_FALSE(r.Decrypt(wire, got));
}

TEST(Noise, TamperingAndWrongIdentityFail) {
  struct Case {
    const char* name;
    int message;
    size_t offset;  // from the end of the message
  };
  const Case cases[] = {
      {"responder static key", 2, 60},
      {"responder payload tag", 2, 1},
      {"initiator static key", 3, 60},
      {"initiator payload", 3, 20},
  };
  for (const auto& c : cases) {
    Pair p;
    p.Run([&](int n, Bytes& m) {
      if (n == c.message) m[m.size() - c.offset] ^= 0x01;
    });
    Bytes sink;
    const bool a_ok = p.a.Feed({}, sink) == Handshake::State::kDone;
    const bool b_ok = p.b.Feed({}, sink) == Handshake::State::kDone;
    EXPECT_FALSE(a_ok && b_ok) << c.name;
  }
  // A dialer that expects another peer refuses the responder.
  Pair wrong(PeerId::FromPublicKey(PrivateKey::GenerateEd25519().GetPublic().value()));
  wrong.Run();
  Bytes out;
  EXPECT_EQ(wrong.a.Feed({}, out), Handshake::State::kFailed);
  EXPECT_NE(wrong.a.Failure().Text().find("peer id mismatch"), std::string::npos);
}

TEST(Noise, PayloadSignedByAnotherKeyIsRefused) {
  // A responder whose identity signature covers a different static key.
  PrivateKey a_id = PrivateKey::GenerateEd25519();
  PrivateKey b_id = PrivateKey::GenerateEd25519();
  X25519Keypair b_static = X25519Keypair::Generate();
  X25519Keypair other = X25519Keypair::Generate();
  Handshake a(true, a_id, X25519Keypair::Generate());
  HandshakeState b(false, b_static);
  Bytes m1 = a.Start();
  ASSERT_TRUE(b.ReadMessage(ByteView(m1).subspan(2)));
  Bytes signed_msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  signed_msg.insert(signed_msg.end(), other.pub.begin(), other.pub.end());
  HandshakePayload payload{b_id.GetPublic().value().Marshal(), b_id.Sign(signed_msg).value(), {}};
  Bytes m2 = b.WriteMessage(payload.Encode()).value();
  Bytes framed, out;
  AppendFrame(framed, m2);
  EXPECT_EQ(a.Feed(framed, out), Handshake::State::kFailed);
  EXPECT_TRUE(out.empty());
}

TEST(Noise, GarbageNeverThrows) {
  for (size_t len : {0, 1, 2, 3, 34, 100, 70000}) {
    Bytes junk(len, 0xab);
    Handshake r(false, PrivateKey::GenerateEd25519(), X25519Keypair::Generate());
    Bytes out;
    EXPECT_NE(r.Feed(junk, out), Handshake::State::kDone);
  }
  // A low-order ephemeral key (all zeros) fails the DH.
  Handshake r(false, PrivateKey::GenerateEd25519(), X25519Keypair::Generate());
  Bytes m1 = {0, 32};
  m1.resize(34, 0);
  Bytes out;
  EXPECT_EQ(r.Feed(m1, out), Handshake::State::kFailed);
}

}  // namespace
}  // namespace kestrune::p2p::noise
