#include "lib/websocket/frame.h"

#include <openssl/evp.h>

#include "lib/base/encoding.h"

namespace kestrune::websocket {

size_t EncodeHeader(std::array<uint8_t, 10>& out, Opcode op, uint64_t payload_size) {
  out[0] = static_cast<uint8_t>(0x80 | static_cast<uint8_t>(op));
  if (payload_size < 126) {
    out[1] = static_cast<uint8_t>(payload_size);
    return 2;
  }
  if (payload_size <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(payload_size >> 8);
    out[3] = static_cast<uint8_t>(payload_size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(payload_size >> (56 - 8 * i));
  return 10;
}

std::string EncodeFrame(Opcode op, std::string_view payload) {
  std::array<uint8_t, 10> header;
  const size_t n = EncodeHeader(header, op, payload.size());
  std::string frame;
  frame.reserve(n + payload.size());
  frame.append(reinterpret_cast<const char*>(header.data()), n);
  frame.append(payload);
  return frame;
}

std::string CloseFrame(uint16_t code, std::string_view reason) {
  if (code == kCloseNoStatus) return EncodeFrame(Opcode::kClose, {});
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason.substr(0, kMaxControlPayload - 2));
  return EncodeFrame(Opcode::kClose, payload);
}

bool ValidCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1009: case 1010: case 1011:
      return true;
    default:
      return false;
  }
}

std::string AcceptKey(std::string_view client_key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input;
  input.reserve(client_key.size() + kGuid.size());
  input.append(client_key).append(kGuid);
  // Fetched once: OpenSSL looks an implicitly named digest up on every use.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, sha1, nullptr);
  return Base64StdEncode(ByteView(digest, len));
}

}  // namespace kestrune::websocket
