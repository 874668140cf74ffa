#include <cstddef>
#include <cstdint>

#include "lib/pubsub/rpc.h"
#include "lib/pubsub/sign.h"

// Any input: decoding never crashes, what decodes survives a re-encode, and
// verification of whatever decoded returns a value. The frame reader splits
// arbitrary streams without handing out more than its bound.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::pubsub;
  const kestrune::ByteView in(data, size);
  if (auto r = Rpc::Decode(in)) {
    auto again = Rpc::Decode(r->Encode());
    if (!again || !(*again == *r)) __builtin_trap();
    for (const auto& m : r->publish) {
      (void)MessageId(m);
      (void)VerifyMessage(m);
    }
  }
  FrameReader fr(1024);
  // Feed in two uneven pieces so partial frames are exercised.
  const size_t half = size / 3;
  fr.Feed(in.subspan(0, half));
  kestrune::Bytes body;
  auto drain = [&] {
    for (;;) {
      auto st = fr.Next(body);
      if (st != FrameReader::State::kFrame) return st;
      if (body.size() > 1024) __builtin_trap();
    }
  };
  if (drain() == FrameReader::State::kNeedMore) {
    fr.Feed(in.subspan(half));
    drain();
  }
  return 0;
}
