// Sorted-key encoder: whatever parses must encode to a text that parses
// again and encodes to itself, and the item form must agree with removing
// sig_b64 by hand.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/json/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = ParseValue(text);
  if (!v) return 0;
  const std::string once = MarshalSorted(*v);
  auto twice = MarshalSorted(once);
  if (!twice || *twice != once) std::abort();
  auto item = ItemCanonicalForm(text);
  if (!item) std::abort();
  v->Erase("sig_b64");
  if (*item != MarshalSorted(*v)) std::abort();
  return 0;
}
