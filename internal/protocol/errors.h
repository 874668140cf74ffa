#pragma once

// The two payload forms of "error" frames. The message form carries only
// `message` ("auth failed", "banned"); the reason form carries the same
// reason word in both members, e.g.
//   {"type":"error","payload":{"message":"not_found","reason":"not_found"}}

#include <string>
#include <string_view>

#include "lib/json/codec.h"

namespace kestrune::protocol {

struct ErrPayload {
  std::string message;
  std::string reason;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("message", &ErrPayload::message),
                                                      json::Field("reason", &ErrPayload::reason, json::kOmitEmpty));
};

inline constexpr std::string_view kErrorFrameType = "error";

std::string ErrorFrame(std::string_view message);
std::string ErrorReasonFrame(std::string_view reason);

}  // namespace kestrune::protocol
