#include "lib/websocket/parser.h"

#include <cstring>

#include "lib/base/utf8.h"

namespace kestrune::websocket {

void ApplyMask(uint8_t* data, size_t size, const uint8_t key[4]) {
  uint32_t k32;
  std::memcpy(&k32, key, 4);
  const uint64_t k64 = (static_cast<uint64_t>(k32) << 32) | k32;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= k64;
    std::memcpy(data + i, &v, 8);
  }
  // i is a multiple of 8, so the key lines up again with key[0].
  for (; i < size; ++i) data[i] ^= key[i & 3];
}

void Parser::ReleaseMemory() {
  if (!in_message_) std::string().swap(fragments_);
}

Event Parser::Fail(uint16_t code) {
  done_ = true;
  Event ev;
  ev.kind = Event::Kind::kFail;
  ev.code = code;
  return ev;
}

Event Parser::Next(uint8_t* data, size_t size, size_t& pos) {
  if (done_) return Fail(kCloseProtocolError);
  if (gathered_) {
    // The message handed out last time lived in fragments_.
    fragments_.clear();
    gathered_ = false;
  }
  // Fragments are taken one after another in a loop: a message may come in
  // millions of them.
  for (;;) {
    const uint8_t* p = data + pos;
    const size_t avail = size - pos;
    Event need;  // kNeedMore
    if (avail < 2) return need;
    const bool fin = (p[0] & 0x80) != 0;
    if ((p[0] & 0x70) != 0) return Fail(kCloseProtocolError);  // RSV1-3 without an extension
    const uint8_t raw_op = p[0] & 0x0F;
    const bool control = (raw_op & 0x08) != 0;
    switch (raw_op) {
      case 0x0: case 0x1: case 0x2: case 0x8: case 0x9: case 0xA:
        break;
      default:
        return Fail(kCloseProtocolError);  // reserved opcodes
    }
    const bool masked = (p[1] & 0x80) != 0;
    if (masked != (reader_ == Role::kServer)) return Fail(kCloseProtocolError);
    uint64_t len = p[1] & 0x7F;
    size_t header = 2;
    if (control && (!fin || len > kMaxControlPayload)) return Fail(kCloseProtocolError);
    if (len == 126) {
      if (avail < 4) return need;
      len = (static_cast<uint64_t>(p[2]) << 8) | p[3];
      header = 4;
      if (len < 126) return Fail(kCloseProtocolError);  // not the shortest form
    } else if (len == 127) {
      if (avail < 10) return need;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      header = 10;
      if (len >> 63) return Fail(kCloseProtocolError);
      if (len <= 0xFFFF) return Fail(kCloseProtocolError);  // not the shortest form
    }
    const size_t key_at = header;
    if (masked) header += 4;
    if (!control) {
      if (raw_op == 0x0 && !in_message_) return Fail(kCloseProtocolError);  // nothing to continue
      if (raw_op != 0x0 && in_message_) return Fail(kCloseProtocolError);   // a new message inside one
      const uint64_t so_far = in_message_ ? fragments_.size() : 0;
      if (len > max_message_ || so_far + len > max_message_) return Fail(kCloseTooBig);
    }
    if (avail < header || avail - header < len) {
      need.frame_size = header + len;
      return need;
    }
    uint8_t* payload = data + pos + header;
    if (masked) ApplyMask(payload, static_cast<size_t>(len), p + key_at);
    pos += header + static_cast<size_t>(len);
    const std::string_view bytes(reinterpret_cast<const char*>(payload), static_cast<size_t>(len));

    Event ev;
    switch (static_cast<Opcode>(raw_op)) {
      case Opcode::kPing:
        ev.kind = Event::Kind::kPing;
        ev.data = bytes;
        return ev;
      case Opcode::kPong:
        ev.kind = Event::Kind::kPong;
        ev.data = bytes;
        return ev;
      case Opcode::kClose: {
        done_ = true;
        ev.kind = Event::Kind::kClose;
        ev.code = kCloseNoStatus;
        if (bytes.empty()) return ev;
        if (bytes.size() == 1) return Fail(kCloseProtocolError);
        const uint16_t code = static_cast<uint16_t>((static_cast<uint8_t>(bytes[0]) << 8) | static_cast<uint8_t>(bytes[1]));
        if (!ValidCloseCode(code)) return Fail(kCloseProtocolError);
        const std::string_view reason = bytes.substr(2);
        for (size_t i = 0; i < reason.size();) {
          char32_t cp;
          const size_t n = DecodeUtf8(reason, i, cp);
          if (n == 0) return Fail(kCloseInvalidPayload);
          i += n;
        }
        ev.code = code;
        ev.data = reason;
        return ev;
      }
      default:
        break;
    }
    // A data frame.
    if (raw_op != 0x0) message_text_ = raw_op == 0x1;
    if (fin && !in_message_) {
      ev.kind = Event::Kind::kMessage;
      ev.data = bytes;
      ev.text = message_text_;
      return ev;
    }
    in_message_ = true;
    fragments_.append(bytes);
    if (!fin) continue;  // the next frame, which may be a control frame
    in_message_ = false;
    gathered_ = true;
    ev.kind = Event::Kind::kMessage;
    ev.data = fragments_;
    ev.text = message_text_;
    return ev;
  }
}

}  // namespace kestrune::websocket
