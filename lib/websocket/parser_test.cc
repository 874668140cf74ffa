// The WebSocket frame codec on annotated bytes: headers as a server writes
// them, the accept key of RFC 6455's own example, and client streams read
// whole, split at every byte, and malformed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/websocket/frame.h"
#include "lib/websocket/parser.h"

namespace kestrune::websocket {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = Event::Kind;

// A client frame: first byte as given (FIN, RSV, opcode), then the masked
// payload under the key 37 fa 21 3d (the key of RFC 6455 section 5.7).
Bytes ClientFrame(uint8_t b0, std::string_view payload, int length_form = 0) {
  static constexpr uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};
  Bytes f{b0};
  const uint64_t n = payload.size();
  if (length_form == 0) length_form = n < 126 ? 7 : n <= 0xFFFF ? 16 : 64;
  if (length_form == 7) {
    f.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (length_form == 16) {
    f.insert(f.end(), {0x80 | 126, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    f.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  f.insert(f.end(), kKey, kKey + 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(payload[i]) ^ kKey[i % 4]);
  return f;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What the parser made of a stream, one text line per event.
std::vector<std::string> Events(Bytes stream, uint64_t max_message = 1 << 20, Role role = Role::kServer) {
  Parser parser(role, max_message);
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    Event ev = parser.Next(stream.data(), stream.size(), pos);
    switch (ev.kind) {
      case Kind::kNeedMore:
        if (pos != stream.size()) out.push_back("incomplete");
        return out;
      case Kind::kMessage:
        out.push_back(std::string(ev.text ? "text " : "binary ") + std::string(ev.data));
        break;
      case Kind::kPing:
        out.push_back("ping " + std::string(ev.data));
        break;
      case Kind::kPong:
        out.push_back("pong " + std::string(ev.data));
        break;
      case Kind::kClose:
        out.push_back("close " + std::to_string(ev.code) + " " + std::string(ev.data));
        return out;
      case Kind::kFail:
        out.push_back("fail " + std::to_string(ev.code));
        return out;
    }
  }
}

TEST(WebSocketFrame, ServerHeadersUseTheShortestLengthForm) {
  struct Case {
    Opcode op;
    uint64_t size;
    Bytes want;
  };
  const Case cases[] = {
      {Opcode::kText, 0, {0x81, 0x00}},
      {Opcode::kText, 125, {0x81, 0x7d}},
      {Opcode::kText, 126, {0x81, 0x7e, 0x00, 0x7e}},
      {Opcode::kBinary, 0xFFFF, {0x82, 0x7e, 0xff, 0xff}},
      {Opcode::kText, 0x10000, {0x81, 0x7f, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
      {Opcode::kClose, 2, {0x88, 0x02}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 10> h;
    const size_t n = EncodeHeader(h, c.op, c.size);
    EXPECT_EQ(Bytes(h.begin(), h.begin() + n), c.want) << c.size;
  }
  // 1009 is 0x03f1.
  EXPECT_EQ(CloseFrame(kCloseTooBig), std::string("\x88\x02\x03\xf1", 4));
  EXPECT_EQ(CloseFrame(kCloseNoStatus), std::string("\x88\x00", 2));
}

TEST(WebSocketFrame, AcceptKeyOfTheRfcExample) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketParser, ClientStreams) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<std::string> want;
  };
  const std::string big(70000, 'b');
  const Case cases[] = {
      // RFC 6455 section 5.7: a single-frame masked text message "Hello".
      {"rfc masked hello",
       {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58},
       {"text Hello"}},
      {"binary and empty", Cat({ClientFrame(0x82, "ab"), ClientFrame(0x81, "")}), {"binary ab", "text "}},
      {"16-bit length", ClientFrame(0x81, std::string(300, 'x')), {"text " + std::string(300, 'x')}},
      {"64-bit length", ClientFrame(0x82, big), {"binary " + big}},
      {"fragments with control frames between them",
       Cat({ClientFrame(0x01, "Hel"), ClientFrame(0x89, "p1"), ClientFrame(0x00, "lo "), ClientFrame(0x8A, "p2"),
            ClientFrame(0x80, "world")}),
       {"ping p1", "pong p2", "text Hello world"}},
      {"binary fragments", Cat({ClientFrame(0x02, "a"), ClientFrame(0x80, "b")}), {"binary ab"}},
      {"close with code and reason", ClientFrame(0x88, "\x03\xe8" "bye"), {"close 1000 bye"}},
      {"close without code", ClientFrame(0x88, ""), {"close 1005 "}},
      {"incomplete header", {0x81}, {"incomplete"}},
      {"incomplete payload", Bytes{0x81, 0x85, 0x37, 0xfa, 0x21}, {"incomplete"}},
      // Refusals, each with the close code the server answers.
      {"unmasked client frame", {0x81, 0x02, 'h', 'i'}, {"fail 1002"}},
      {"RSV1 without an extension", ClientFrame(0xC1, "x"), {"fail 1002"}},
      {"RSV3", ClientFrame(0x91, "x"), {"fail 1002"}},
      {"reserved data opcode", ClientFrame(0x83, "x"), {"fail 1002"}},
      {"reserved control opcode", ClientFrame(0x8B, "x"), {"fail 1002"}},
      {"fragmented ping", ClientFrame(0x09, "x"), {"fail 1002"}},
      {"ping of 126 bytes", ClientFrame(0x89, std::string(126, 'p')), {"fail 1002"}},
      {"continuation without a message", ClientFrame(0x80, "x"), {"fail 1002"}},
      {"new message inside a fragmented one", Cat({ClientFrame(0x01, "a"), ClientFrame(0x81, "b")}), {"fail 1002"}},
      {"16-bit form for a short payload", ClientFrame(0x81, "short", 16), {"fail 1002"}},
      {"64-bit form for a 16-bit payload", ClientFrame(0x81, std::string(200, 'y'), 64), {"fail 1002"}},
      {"64-bit length with the top bit set", {0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 1}, {"fail 1002"}},
      {"close of one byte", ClientFrame(0x88, "\x03"), {"fail 1002"}},
      {"close code 1005 on the wire", ClientFrame(0x88, "\x03\xed"), {"fail 1002"}},
      {"close code 999", ClientFrame(0x88, "\x03\xe7"), {"fail 1002"}},
      {"close code 5000", ClientFrame(0x88, "\x13\x88"), {"fail 1002"}},
      {"close code 4999 is private use", ClientFrame(0x88, "\x13\x87"), {"close 4999 "}},
      {"close reason not UTF-8", ClientFrame(0x88, "\x03\xe8\xff"), {"fail 1007"}},
      // Text is not checked for UTF-8: the JSON reader decides.
      {"text that is not UTF-8", ClientFrame(0x81, "\xff\xfe"), {"text \xff\xfe"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Events(c.stream), c.want) << c.name;
  }
}

TEST(WebSocketParser, MessageLimitIsFoundOnTheHeader) {
  // Exactly at the limit is a message; one byte more fails before any
  // payload arrived, also when the excess comes in a later fragment.
  EXPECT_EQ(Events(ClientFrame(0x81, "12345"), 5), std::vector<std::string>{"text 12345"});
  Bytes header_only = ClientFrame(0x81, "123456");
  header_only.resize(6);
  EXPECT_EQ(Events(header_only, 5), std::vector<std::string>{"fail 1009"});
  EXPECT_EQ(Events(Cat({ClientFrame(0x01, "123"), ClientFrame(0x80, "456")}), 5), std::vector<std::string>{"fail 1009"});
}

TEST(WebSocketParser, ClientRoleReadsUnmaskedFrames) {
  const std::string frame = EncodeFrame(Opcode::kText, "from the server");
  EXPECT_EQ(Events(Bytes(frame.begin(), frame.end()), 1 << 20, Role::kClient),
            std::vector<std::string>{"text from the server"});
  EXPECT_EQ(Events(ClientFrame(0x81, "masked"), 1 << 20, Role::kClient), std::vector<std::string>{"fail 1002"});
}

// Bytes arrive split anywhere: fed one more byte at a time, the stream gives
// the same events as when it is read whole, and an incomplete frame never
// consumes anything.
TEST(WebSocketParser, SplitAtEveryByte) {
  const Bytes stream = Cat({ClientFrame(0x81, "one"), ClientFrame(0x01, "tw"), ClientFrame(0x89, "p"),
                            ClientFrame(0x80, "o"), ClientFrame(0x82, std::string(300, 'z')),
                            ClientFrame(0x88, "\x03\xe8")});
  const auto whole = Events(stream);
  ASSERT_EQ(whole.size(), 5u);
  Parser parser(Role::kServer, 1 << 20);
  Bytes buf;
  size_t pos = 0;
  std::vector<std::string> got;
  for (uint8_t b : stream) {
    buf.push_back(b);
    for (;;) {
      const size_t before = pos;
      Event ev = parser.Next(buf.data(), buf.size(), pos);
      if (ev.kind == Kind::kNeedMore) {
        // Fragments already taken are consumed; an incomplete frame is not.
        EXPECT_LE(before, pos);
        if (ev.frame_size) {
          EXPECT_GT(pos + ev.frame_size, buf.size());
        }
        break;
      }
      switch (ev.kind) {
        case Kind::kMessage: got.push_back(std::string(ev.text ? "text " : "binary ") + std::string(ev.data)); break;
        case Kind::kPing: got.push_back("ping " + std::string(ev.data)); break;
        case Kind::kClose: got.push_back("close " + std::to_string(ev.code) + " " + std::string(ev.data)); break;
        default: got.push_back("other"); break;
      }
      if (ev.kind == Kind::kClose) break;
    }
  }
  EXPECT_EQ(got, whole);
}

TEST(WebSocketParser, MaskIsAppliedFromAnyAlignment) {
  const uint8_t key[4] = {1, 2, 3, 4};
  for (size_t n : {0u, 1u, 3u, 7u, 8u, 9u, 17u, 64u}) {
    Bytes data(n, 0);
    ApplyMask(data.data(), n, key);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(data[i], key[i % 4]) << n << " " << i;
  }
}

}  // namespace
}  // namespace kestrune::websocket
