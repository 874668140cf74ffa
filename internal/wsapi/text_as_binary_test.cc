#include "internal/wsapi/text_as_binary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::wsapi {
namespace {

using Frame = std::vector<uint8_t>;

// A masked client frame with `len` payload bytes, all 0x81 (the byte of a
// final text frame header, so a scanner that mistakes payload for a header
// rewrites it).
Frame ClientFrame(uint8_t first, uint64_t len) {
  Frame f{first};
  if (len < 126) {
    f.push_back(static_cast<uint8_t>(0x80 | len));
  } else if (len <= 0xffff) {
    f.insert(f.end(), {0x80 | 126, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  } else {
    f.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(len >> shift));
  }
  f.insert(f.end(), {0x81, 0x81, 0x81, 0x81});  // masking key
  f.insert(f.end(), len, 0x81);
  return f;
}

TEST(TextAsBinaryScanner, RewritesOnlyTextOpcodesAtEveryReadBoundary) {
  struct Part {
    uint8_t first, want;
    uint64_t len;
  };
  const std::vector<Part> parts = {
      {0x81, 0x82, 5},       // final text frame
      {0x01, 0x02, 130},     // first text fragment, 16-bit length
      {0x89, 0x89, 3},       // ping between fragments
      {0x80, 0x80, 0},       // final continuation, empty
      {0x82, 0x82, 70000},   // binary, 64-bit length
      {0xc1, 0xc2, 1},       // text with RSV1 set: only the opcode changes
      {0x88, 0x88, 2},       // close
  };
  Frame input, want;
  for (const auto& p : parts) {
    Frame f = ClientFrame(p.first, p.len);
    input.insert(input.end(), f.begin(), f.end());
    f[0] = p.want;
    want.insert(want.end(), f.begin(), f.end());
  }
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}, input.size()}) {
    SCOPED_TRACE(chunk);
    Frame data = input;
    TextAsBinaryScanner scanner;
    for (size_t at = 0; at < data.size(); at += chunk) scanner.Scan(data.data() + at, std::min(chunk, data.size() - at));
    EXPECT_TRUE(data == want);
  }
}

}  // namespace
}  // namespace kestrune::wsapi
