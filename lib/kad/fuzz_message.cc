#include <cstddef>
#include <cstdint>

#include "lib/kad/message.h"

// Any input: decoding never crashes, and what decodes survives a re-encode.
// The frame reader splits arbitrary streams without reading past its bound.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::kad;
  const kestrune::ByteView in(data, size);
  if (auto m = Message::Decode(in)) {
    auto again = Message::Decode(m->Encode());
    if (!again || !(*again == *m)) __builtin_trap();
  }
  FrameReader r(1024);
  r.Feed(in);
  kestrune::Bytes body;
  while (r.Next(body) == FrameReader::State::kMessage) {
    if (body.size() > 1024) __builtin_trap();
  }
  return 0;
}
