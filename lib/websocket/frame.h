#pragma once

// RFC 6455 framing (section 5.2) as pure functions over bytes: the headers a
// server writes, close frames, the opening handshake's accept key, and the
// push parser of incoming frames (`Parser`). No I/O here; the gateway puts
// these on its sockets.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-------+-+-------------+-------------------------------+
//   |F|R|R|R| opcode|M| Payload len |    Extended payload length    |
//   |I|S|S|S|  (4)  |A|     (7)     |             (16/64)           |
//   |N|V|V|V|       |S|             |   (if payload len==126/127)   |
//   | |1|2|3|       |K|             |                               |
//   +-+-+-+-+-------+-+-------------+ - - - - - - - - - - - - - - - +
//   |     Extended payload length continued, if payload len == 127  |
//   + - - - - - - - - - - - - - - - +-------------------------------+
//   |                               | Masking-key, if MASK set to 1 |
//   +-------------------------------+-------------------------------+
//   | Masking-key (continued)       |          Payload Data         |
//   +-------------------------------+ - - - - - - - - - - - - - - - +

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::websocket {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes (section 7.4.1) the gateway sends or reads.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
// Never on the wire: a close frame that carried no code.
inline constexpr uint16_t kCloseNoStatus = 1005;
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kCloseTooBig = 1009;

// Control frames carry at most 125 bytes (section 5.5).
inline constexpr size_t kMaxControlPayload = 125;
inline constexpr size_t kMaxHeaderSize = 14;

// A header as a server writes it: FIN set, unmasked, the shortest length
// form. Returns the number of bytes used in `out` (2, 4 or 10).
size_t EncodeHeader(std::array<uint8_t, 10>& out, Opcode op, uint64_t payload_size);

// A whole unmasked frame: FIN set, `payload` after the header. Control
// payloads must be at most kMaxControlPayload bytes.
std::string EncodeFrame(Opcode op, std::string_view payload);

// A server's close frame: the code, then the reason (at most 123 bytes);
// kCloseNoStatus gives an empty close frame.
std::string CloseFrame(uint16_t code, std::string_view reason = {});

// Whether a peer may send `code` in a close frame (section 7.4): the
// defined codes that are not reserved for local use, and 3000-4999.
bool ValidCloseCode(uint16_t code);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key
// (section 4.2.2): base64(SHA-1(key + the protocol's GUID)).
std::string AcceptKey(std::string_view client_key);

}  // namespace kestrune::websocket
