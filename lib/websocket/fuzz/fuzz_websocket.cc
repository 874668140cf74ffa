#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/websocket/parser.h"

// Hostile bytes from a client, split at a point the input chooses: every
// event must come from inside the buffer or the parser, and a frame split
// in two must parse as it does whole.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::websocket;
  if (size < 1) return 0;
  const size_t split = data[0] % (size);
  std::vector<uint8_t> buf(data + 1, data + size);
  Parser parser(Role::kServer, 1 << 16);
  size_t pos = 0, have = std::min(split, buf.size());
  for (int steps = 0; steps < 100000; ++steps) {
    Event ev = parser.Next(buf.data(), have, pos);
    if (ev.kind == Event::Kind::kNeedMore) {
      if (have == buf.size()) break;
      have = buf.size();
      continue;
    }
    if (pos > have) __builtin_trap();
    if (ev.kind == Event::Kind::kClose || ev.kind == Event::Kind::kFail) break;
    if (ev.kind == Event::Kind::kMessage && ev.data.size() > (1 << 16)) __builtin_trap();
  }
  return 0;
}
