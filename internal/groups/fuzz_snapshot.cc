// Group snapshot reading: any text either reads as a snapshot that
// encodes and reads back to the same record, or fails cleanly.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/groups/store.h"
#include "lib/json/typed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snap = json::ReadTyped<groups::Snapshot>(text);
  if (!snap) return 0;
  auto again = json::ReadTyped<groups::Snapshot>(json::Encode(*snap));
  if (!again || json::Encode(*again) != json::Encode(*snap)) std::abort();
  return 0;
}
