// Channel handle records as the DHT hands them over: any value either fails
// cleanly or reads as a record that encodes and reads back to the same
// text, whose checks and canonical form never fail hard, and which the
// validator treats the same under its own key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handles/record.h"
#include "internal/handles/validator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const handles::RecordValidator validator;
  auto rec = json::Decode<handles::ChannelHandleRecord>(text);
  const std::string key = std::string(handles::kChannelHandleKeyPrefix) + (rec ? rec->handle : "x");
  const Status valid = validator.Validate(key, AsBytes(text));
  (void)validator.Select(key, std::vector<Bytes>{Bytes(data, data + size)});
  if (!rec) return 0;
  // Compared as encoded: writing repairs invalid UTF-8 once and for all.
  const std::string encoded = json::Encode(*rec);
  auto again = json::Decode<handles::ChannelHandleRecord>(encoded);
  if (!again || json::Encode(*again) != encoded) std::abort();
  const Status verified = rec->Verify();
  if (static_cast<bool>(verified) != static_cast<bool>(valid)) std::abort();
  (void)rec->Canonical();
  return 0;
}
