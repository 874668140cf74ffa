#include "internal/protocol/frame.h"

namespace kestrune::protocol {

Result<WireFrame> DecodeFrame(std::string_view text) { return json::Decode<WireFrame>(text); }

Result<FrameView> DecodeFrameView(std::string_view text) { return json::Decode<FrameView>(text); }

std::string EncodeFrame(std::string_view type) {
  std::string out;
  out.reserve(type.size() + 12);
  out.append("{\"type\":");
  json::AppendString(out, type);
  out.push_back('}');
  return out;
}

std::string EncodeFrame(const WireFrame& frame) { return json::Encode(frame); }

}  // namespace kestrune::protocol
