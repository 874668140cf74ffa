#include "internal/protocol/errors.h"

#include "internal/protocol/frame.h"

namespace kestrune::protocol {

std::string ErrorFrame(std::string_view message) {
  return EncodeFrame(kErrorFrameType, ErrPayload{std::string(message), {}});
}

std::string ErrorReasonFrame(std::string_view reason) {
  return EncodeFrame(kErrorFrameType, ErrPayload{std::string(reason), std::string(reason)});
}

}  // namespace kestrune::protocol
