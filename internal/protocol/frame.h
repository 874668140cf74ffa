#pragma once

// Client frames: one JSON object {"type":T,"payload":P} per WebSocket text
// message. The payload stays raw until the handler for T decodes it into its
// own request record.

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/codec.h"

namespace kestrune::protocol {

struct WireFrame {
  std::string type;
  // Absent payload: empty (a request decoder then fails on empty text);
  // payload null: the text "null" (decodes as a zero record).
  json::Raw payload;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("type", &WireFrame::type),
                                                      json::Field("payload", &WireFrame::payload, json::kOmitEmpty));
};

Result<WireFrame> DecodeFrame(std::string_view text);

// The same frame read in place, as the dispatcher reads every client
// message: the payload is a view of the message's own text (whitespace as
// sent), so a large payload is never copied; it lives as long as `text`.
struct FrameView {
  std::string type;
  json::RawView payload;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("type", &FrameView::type),
                                                      json::Field("payload", &FrameView::payload, json::kOmitEmpty));
};

Result<FrameView> DecodeFrameView(std::string_view text);

// Decodes a frame payload into request record T. An empty payload (absent in
// the frame) fails; "null" yields a zero record.
template <class T>
Result<T> DecodePayload(const json::Raw& payload) {
  return json::Decode<T>(payload.text());
}
template <class T>
Result<T> DecodePayload(std::string_view payload) {
  return json::Decode<T>(payload);
}

// {"type":T}
std::string EncodeFrame(std::string_view type);
// {"type":T,"payload":<encoding of record>}; a record that encodes to {}
// still gives "payload":{}.
template <class T>
std::string EncodeFrame(std::string_view type, const T& record) {
  std::string out;
  out.reserve(type.size() + 24 + json::detail::SizeHint(record));
  out.append("{\"type\":");
  json::AppendString(out, type);
  out.append(",\"payload\":");
  json::detail::EncodeValue(out, record);
  out.push_back('}');
  return out;
}
std::string EncodeFrame(const WireFrame& frame);

}  // namespace kestrune::protocol
