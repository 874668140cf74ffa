// The opening handshake's pure parts: which requests the plain reader takes
// (everything else goes to the general parser), and the checks in order.
#include <gtest/gtest.h>

#include "internal/wsapi/upgrade.h"

namespace kestrune::wsapi {
namespace {

using Verdict = SimpleRequest::Verdict;

const std::string kHead = "GET /ws?x=1 HTTP/1.1\r\n";
const std::string kFields =
    "Host: node\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

TEST(Upgrade, PlainReaderTakesOnlyPlainRequests) {
  struct Case {
    const char* name;
    std::string bytes;
    Verdict want;
  };
  const Case cases[] = {
      {"browser-like upgrade", kHead + kFields + "User-Agent: x/1 (y; z)\r\nOrigin: http://a\r\n\r\n", Verdict::kSimple},
      {"field names in any case, blanks around values", kHead + "hOsT:node\r\nconnection:\tUpgrade \r\n\r\n",
       Verdict::kSimple},
      {"no fields at all", "GET /ws HTTP/1.1\r\n\r\n", Verdict::kSimple},
      {"head not complete", kHead + kFields, Verdict::kIncomplete},
      {"request line only", "GET /ws HTT", Verdict::kIncomplete},
      {"HTTP/1.0", "GET /ws HTTP/1.0\r\n" + kFields + "\r\n", Verdict::kOther},
      {"a body", kHead + kFields + "Content-Length: 3\r\n\r\nabc", Verdict::kOther},
      {"a chunked body", kHead + kFields + "Transfer-Encoding: chunked\r\n\r\n", Verdict::kOther},
      {"a folded field", kHead + kFields + "X-A: 1\r\n  2\r\n\r\n", Verdict::kOther},
      {"a repeated key", kHead + kFields + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n\r\n", Verdict::kOther},
      {"two Host fields", kHead + kFields + "Host: other\r\n\r\n", Verdict::kOther},
      {"a field without a colon", kHead + "Host node\r\n\r\n", Verdict::kOther},
      {"a blank before the colon", kHead + "Host : node\r\n\r\n", Verdict::kOther},
      {"a control character in a value", kHead + "Host: no\x01" "de\r\n\r\n", Verdict::kOther},
      {"a bare LF", kHead + "Host: node\n\r\n\r\n", Verdict::kOther},
      {"garbage request line", "\x01\x02 nonsense\r\n\r\n", Verdict::kOther},
      {"two blanks in the request line", "GET  /ws HTTP/1.1\r\n\r\n", Verdict::kOther},
      {"over the header limit", kHead + "X-Long: " + std::string(20000, 'a') + "\r\n\r\n", Verdict::kOther},
      {"over the limit and not complete", kHead + "X-Long: " + std::string(20000, 'a'), Verdict::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadSimpleRequest(c.bytes, 16 << 10).verdict, c.want) << c.name;
  }
  // What it read, and where the next bytes (a first frame) begin.
  const std::string request = kHead + kFields + "\r\n";
  const std::string with_frame = request + "\x81\x80";
  const auto r = ReadSimpleRequest(with_frame, 16 << 10);
  ASSERT_EQ(r.verdict, Verdict::kSimple);
  EXPECT_EQ(r.size, request.size());
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/ws?x=1");
  EXPECT_TRUE(r.fields.get);
  EXPECT_TRUE(r.fields.has_host);
  EXPECT_EQ(r.fields.connection, "keep-alive, Upgrade");
  EXPECT_EQ(r.fields.upgrade, "websocket");
  EXPECT_EQ(r.fields.ws_version, "13");
  EXPECT_EQ(r.fields.key, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_FALSE(CheckUpgrade(r.fields));
  EXPECT_EQ(UpgradeResponse(r.fields.key),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(Upgrade, ChecksInOrder) {
  const UpgradeFields good{true, 11, true, "Upgrade", "websocket", "13", "dGhlIHNhbXBsZSBub25jZQ=="};
  struct Case {
    const char* name;
    UpgradeFields f;
    int status;      // 0: accepted
    const char* in;  // part of the answer's text
  };
  auto with = [&](auto change) {
    UpgradeFields f = good;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"accepted", good, 0, ""},
      {"no upgrade token", with([](auto& f) { f.connection = "keep-alive"; }), 400, "'Connection'"},
      {"not websocket", with([](auto& f) { f.upgrade = "h2c"; }), 400, "'Upgrade'"},
      {"upgrade checked before the method", with([](auto& f) { f.get = false; f.upgrade = ""; }), 400, "'Upgrade'"},
      {"POST", with([](auto& f) { f.get = false; }), 405, "Method Not Allowed"},
      {"version 8", with([](auto& f) { f.ws_version = "8"; }), 400, "unsupported version"},
      {"HTTP/1.0", with([](auto& f) { f.version = 10; }), 400, "HTTP/1.1"},
      {"no Host", with([](auto& f) { f.has_host = false; }), 400, "'Host'"},
      {"key not base64", with([](auto& f) { f.key = "not base64!"; }), 400, "Sec-WebSocket-Key"},
      {"key of 15 bytes", with([](auto& f) { f.key = "AAAAAAAAAAAAAAAAAAAA"; }), 400, "Sec-WebSocket-Key"},
      {"no key", with([](auto& f) { f.key = ""; }), 400, "Sec-WebSocket-Key"},
  };
  for (const auto& c : cases) {
    const auto refusal = CheckUpgrade(c.f);
    if (c.status == 0) {
      EXPECT_FALSE(refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(refusal) << c.name;
    EXPECT_EQ(refusal->status, c.status) << c.name;
    EXPECT_NE(refusal->text.find(c.in), std::string::npos) << c.name << ": " << refusal->text;
  }
  EXPECT_EQ(CheckUpgrade(with([](auto& f) { f.get = false; }))->header, "Allow");
  EXPECT_EQ(CheckUpgrade(with([](auto& f) { f.ws_version = "8"; }))->value, "13");
}

}  // namespace
}  // namespace kestrune::wsapi
