#pragma once

// SRTP and SRTCP (RFC 3711, RFC 7714) over libsrtp2: one session per
// direction of a connection. A session is not thread-safe; its owner
// serialises calls.
#include <cstddef>
#include <memory>
#include <span>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/webrtc/dtls.h"

namespace kestrune::webrtc {

inline constexpr ErrorId kErrSrtp{"srtp: failed"};
// Bytes protection may add to a packet (auth tag and SRTCP index).
inline constexpr size_t kSrtpMaxTrailer = 144;

class SrtpSession {
 public:
  enum class Direction : uint8_t { kInbound, kOutbound };

  // `key_salt` as in SrtpKeys. An inbound session accepts any SSRC; an
  // outbound one protects any SSRC. Replay windows of 1024 packets.
  static Result<std::unique_ptr<SrtpSession>> Create(SrtpProfile profile, ByteView key_salt, Direction direction);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place: `buf` holds the packet in its first `len` bytes and has room
  // for kSrtpMaxTrailer more when protecting. Returns the new length, or
  // kErrSrtp (with libsrtp's status in the text) for a packet that fails
  // authentication, a replay, or a malformed packet.
  Result<size_t> ProtectRtp(std::span<uint8_t> buf, size_t len);
  Result<size_t> ProtectRtcp(std::span<uint8_t> buf, size_t len);
  Result<size_t> UnprotectRtp(std::span<uint8_t> buf, size_t len);
  Result<size_t> UnprotectRtcp(std::span<uint8_t> buf, size_t len);

  struct Impl;

 private:
  explicit SrtpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::webrtc
