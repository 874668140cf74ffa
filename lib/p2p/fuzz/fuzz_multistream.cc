#include <cstddef>
#include <cstdint>

#include "lib/p2p/multistream.h"

namespace {
bool Echo(void*, std::string_view p) { return p == "/echo/1.0.0"; }
}  // namespace

// Feeds the input, split at its first byte's value, to a listener and a dialer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::p2p::multistream;
  kestrune::ByteView in(data, size);
  const size_t cut = size ? data[0] % (size + 1) : 0;
  Listener l(Echo, nullptr);
  kestrune::Bytes out = l.Start();
  l.Feed(in.first(cut), out);
  l.Feed(in.subspan(cut), out);
  Dialer d({"/a/1", "/echo/1.0.0"});
  out = d.Start();
  d.Feed(in.first(cut), out);
  d.Feed(in.subspan(cut), out);
  Parser p;
  p.Feed(in);
  for (int i = 0; i < 1000; ++i) {
    auto m = p.Next();
    if (!m || !m->has_value()) break;
  }
  return 0;
}
