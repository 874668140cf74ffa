#include <cstddef>
#include <cstdint>

#include "lib/p2p/multiaddr.h"

// Binary and text parsers; whatever parses must round-trip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::p2p;
  kestrune::ByteView in(data, size);
  if (auto m = Multiaddr::FromBytes(in)) {
    if (m->ToBytes() != kestrune::Bytes(in.begin(), in.end())) __builtin_trap();
    auto again = Multiaddr::Parse(m->ToString());
    if (!again || !(*again == *m)) __builtin_trap();
    (void)m->SplitP2p();
    (void)m->Tcp();
  }
  if (auto t = Multiaddr::Parse(kestrune::AsText(in))) (void)t->ToBytes();
  return 0;
}
