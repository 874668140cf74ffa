#include "internal/wsapi/gateway_metrics.h"

#include <algorithm>

namespace kestrune::wsapi {

size_t FrameTypeIndex(std::string_view type) {
  const auto* begin = std::begin(kFrameTypes);
  const auto* end = begin + kOtherFrameType;
  const auto* it = std::lower_bound(begin, end, type);
  return it != end && *it == type ? static_cast<size_t>(it - begin) : kOtherFrameType;
}

size_t EncodedFrameTypeIndex(std::string_view frame) {
  constexpr std::string_view kPrefix = R"({"type":")";
  if (!frame.starts_with(kPrefix)) return kOtherFrameType;
  frame.remove_prefix(kPrefix.size());
  // No known type holds a quote or an escape, so the first quote ends it.
  const size_t quote = frame.substr(0, 64).find('"');
  if (quote == std::string_view::npos) return kOtherFrameType;
  return FrameTypeIndex(frame.substr(0, quote));
}

GatewayMetrics& Gateway() {
  static GatewayMetrics m;
  return m;
}

}  // namespace kestrune::wsapi
