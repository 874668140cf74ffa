#include <cstddef>
#include <cstdint>

#include "lib/p2p/identify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::p2p::identify;
  auto m = Message::Decode(kestrune::ByteView(data, size));
  if (m) {
    auto again = Message::Decode(m->Encode());
    if (!again || again->protocols != m->protocols || again->listen_addrs != m->listen_addrs) __builtin_trap();
  }
  return 0;
}
