#include <cstddef>
#include <cstdint>

#include "lib/p2p/cid.h"
#include "lib/p2p/peer_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::p2p;
  kestrune::ByteView in(data, size);
  if (auto id = PeerId::FromBytes(in)) {
    auto back = PeerId::Parse(id->ToString());
    if (!back || !(*back == *id)) __builtin_trap();
    (void)id->ExtractPublicKey();
  }
  (void)PeerId::Parse(kestrune::AsText(in));
  if (auto c = Cid::FromBytes(in)) {
    auto back = Cid::Parse(c->ToString());
    if (!back || !(*back == *c)) __builtin_trap();
  }
  (void)Cid::Parse(kestrune::AsText(in));
  (void)PublicKey::Unmarshal(in);
  return 0;
}
