#include <gtest/gtest.h>

#include "lib/p2p/multistream.h"

namespace kestrune::p2p::multistream {
namespace {

Bytes Msg(std::string_view text) {
  Bytes b;
  AppendMessage(b, text);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool OnlyEcho(void*, std::string_view p) { return p == "/echo/1.0.0"; }

TEST(Multistream, MessageFraming) {
  // 13 = 18 bytes + newline.
  EXPECT_EQ(HexEncode(Msg("/multistream/1.0.0")), "132f6d756c746973747265616d2f312e302e300a");
  Parser p;
  Bytes two = Cat({Msg("/a"), Msg("na")});
  // Byte by byte: a partial frame is simply "need more".
  std::vector<std::string> got;
  for (uint8_t b : two) {
    p.Feed(ByteView(&b, 1));
    auto m = p.Next();
    ASSERT_TRUE(m);
    if (m->has_value()) got.push_back(**m);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"/a", "na"}));

  struct Bad {
    const char* name;
    Bytes bytes;
  };
  const Bad bad[] = {
      {"no newline", {0x02, 'n', 'a'}},
      {"zero length", {0x00}},
      {"over 1024", {0x81, 0x08}},  // 1025
      {"non-minimal varint", {0x80, 0x00}},
  };
  for (const auto& c : bad) {
    Parser q;
    q.Feed(c.bytes);
    EXPECT_FALSE(q.Next()) << c.name;
  }
}

TEST(Multistream, DialerAndListenerAgreeAndKeepTrailingData) {
  Dialer d({"/unknown/1", "/echo/1.0.0"});
  Listener l(OnlyEcho, nullptr);
  Bytes to_listener = d.Start();
  Bytes to_dialer = l.Start();
  // Header and first proposal travel together; the listener declines.
  Bytes reply;
  EXPECT_EQ(l.Feed(to_listener, reply), Outcome::kPending);
  EXPECT_EQ(reply, Msg("na"));
  to_dialer.insert(to_dialer.end(), reply.begin(), reply.end());
  Bytes next;
  EXPECT_EQ(d.Feed(to_dialer, next), Outcome::kPending);
  EXPECT_EQ(next, Msg("/echo/1.0.0"));
  // The dialer sends protocol data right behind its proposal (lazy select).
  next.push_back('X');
  Bytes accept;
  EXPECT_EQ(l.Feed(next, accept), Outcome::kSelected);
  EXPECT_EQ(l.Selected(), "/echo/1.0.0");
  EXPECT_EQ(l.TakeRemaining(), Bytes{'X'});
  accept.push_back('Y');
  Bytes none;
  EXPECT_EQ(d.Feed(accept, none), Outcome::kSelected);
  EXPECT_EQ(d.TakeRemaining(), Bytes{'Y'});
}

TEST(Multistream, FailuresEndNegotiation) {
  {
    Dialer d({"/a"});
    d.Start();
    Bytes out;
    EXPECT_EQ(d.Feed(Cat({Msg("/multistream/1.0.0"), Msg("na")}), out), Outcome::kFailed);  // nothing left
  }
  {
    Dialer d({"/a"});
    d.Start();
    Bytes out;
    EXPECT_EQ(d.Feed(Msg("/multistream/2.0.0"), out), Outcome::kFailed);  // wrong header
  }
  {
    Dialer d({"/a"});
    d.Start();
    Bytes out;
    EXPECT_EQ(d.Feed(Cat({Msg("/multistream/1.0.0"), Msg("/b")}), out), Outcome::kFailed);  // answer is neither
  }
  {
    Listener l(OnlyEcho, nullptr);
    Bytes in = Msg("/multistream/1.0.0");
    for (int i = 0; i <= kMaxRejections; ++i) in = Cat({in, Msg("/nope")});
    Bytes out;
    EXPECT_EQ(l.Feed(in, out), Outcome::kFailed);
  }
  {
    Listener l(OnlyEcho, nullptr);
    Bytes out;
    // Text garbage: 'A' (65) reads as a length, and byte 65 is no newline.
    EXPECT_EQ(l.Feed(Bytes(100, 'A'), out), Outcome::kFailed);
  }
}

}  // namespace
}  // namespace kestrune::p2p::multistream
