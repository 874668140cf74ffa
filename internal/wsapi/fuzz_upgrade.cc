#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/wsapi/upgrade.h"

// Hostile request heads: whatever the plain reader takes must lie inside the
// input, end at its blank line, and go through the handshake's checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::wsapi;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const SimpleRequest r = ReadSimpleRequest(in, 16 << 10);
  if (r.verdict != SimpleRequest::Verdict::kSimple) return 0;
  if (r.size > size || in.substr(r.size - 4, 4) != "\r\n\r\n") __builtin_trap();
  for (std::string_view v : {r.method, r.target, r.fields.connection, r.fields.upgrade, r.fields.ws_version, r.fields.key}) {
    if (!v.empty() && (v.data() < in.data() || v.data() + v.size() > in.data() + r.size)) __builtin_trap();
  }
  if (!CheckUpgrade(r.fields)) (void)UpgradeResponse(r.fields.key);
  return 0;
}
