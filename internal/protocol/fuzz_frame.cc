// Frame decoding, payload decoding into the records a session decodes, and
// re-encoding: nothing may crash, and what decodes must re-encode to a text
// that decodes to the same encoding again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"

namespace {

using namespace kestrune;
using namespace kestrune::protocol;

template <class T>
void RoundTrip(const json::Raw& payload) {
  auto rec = DecodePayload<T>(payload);
  if (!rec) return;
  const std::string once = json::Encode(*rec);
  auto again = json::Decode<T>(once);
  if (!again || json::Encode(*again) != once) std::abort();
  const std::string frame = EncodeFrame("t", *rec);
  if (!DecodeFrame(frame)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = DecodeFrame(text);
  if (!frame) return 0;
  const std::string re = EncodeFrame(*frame);
  auto back = DecodeFrame(re);
  if (!back || back->payload.text() != frame->payload.text() || EncodeFrame(*back) != re) std::abort();
  // Dispatch on the first byte of the type so every record gets inputs.
  switch (frame->type.empty() ? 0 : frame->type[0] % 6) {
    case 0: RoundTrip<SendMessage>(frame->payload); break;
    case 1: RoundTrip<Envelope>(frame->payload); break;
    case 2: RoundTrip<UserRecord>(frame->payload); break;
    case 3: RoundTrip<AuthResponse>(frame->payload); break;
    case 4: RoundTrip<EnvelopeAckWire>(frame->payload); break;
    default: RoundTrip<WireFrame>(frame->payload); break;
  }
  return 0;
}
