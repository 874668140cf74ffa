#pragma once

// The DTLS 1.2 server side of a WebRTC connection (RFC 8827, RFC 5764) on
// OpenSSL: one certificate per process, one DtlsServer per connection. The
// server is a push parser: the caller feeds it the datagrams that arrived
// and sends the datagrams it returns; it does no I/O and keeps no clock of
// its own beyond OpenSSL's retransmission timer, which the caller drives.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

namespace kestrune::webrtc {

inline constexpr ErrorId kErrDtls{"dtls: handshake failed"};

// The two SRTP protection profiles we offer in use_srtp (RFC 5764 §4.1.2,
// RFC 7714 §14.2), in our order of preference: GCM first.
enum class SrtpProfile : uint8_t { kAeadAes128Gcm, kAes128CmHmacSha1_80 };

// Master key and salt of one direction, concatenated (key || salt) as
// libsrtp takes them: 16 + 14 bytes for AES-CM, 16 + 12 for AES-GCM.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::kAes128CmHmacSha1_80;
  Bytes local;   // protects what we send (the server's write key)
  Bytes remote;  // opens what the client sends (the client's write key)
};

class DtlsServer;

// The process's certificate (ECDSA P-256, self-signed, made at start-up)
// and the OpenSSL context every connection's server shares. Thread-safe.
class DtlsContext {
 public:
  static Result<std::shared_ptr<DtlsContext>> Create();
  ~DtlsContext();

  // SHA-256 of the certificate's DER, upper-case hex pairs joined by ':'.
  const std::string& Fingerprint() const { return fingerprint_; }

  // A server for one connection that will accept only a client certificate
  // whose SHA-256 fingerprint equals `remote_fingerprint` (as in the
  // offer's a=fingerprint:sha-256, compared without regard to case).
  std::unique_ptr<DtlsServer> NewServer(std::string remote_fingerprint);

  struct Impl;

 private:
  explicit DtlsContext(std::unique_ptr<Impl> impl, std::string fingerprint);
  std::unique_ptr<Impl> impl_;
  std::string fingerprint_;
};

class DtlsServer {
 public:
  enum class State : uint8_t { kHandshaking, kConnected, kFailed, kClosed };

  ~DtlsServer();

  // Feeds one received datagram (a record or several); returns the
  // datagrams to send in order. Garbage, a handshake that fails or a
  // fingerprint that does not match moves the server to kFailed (its
  // reason in FailureReason) and is never an exception. Application data
  // after the handshake is read and discarded; a close_notify moves the
  // server to kClosed.
  std::vector<Bytes> Feed(ByteView datagram);

  // When the retransmission timer is due: nullopt while no timer runs.
  std::optional<std::chrono::steady_clock::time_point> NextTimeout() const;
  // Called at or after NextTimeout(): the flight to send again, if any.
  std::vector<Bytes> OnTimeout();

  State GetState() const { return state_; }
  const std::string& FailureReason() const { return failure_; }
  // Set once the handshake completed with a negotiated SRTP profile.
  const std::optional<SrtpKeys>& Keys() const { return keys_; }

  struct Impl;

 private:
  friend class DtlsContext;
  explicit DtlsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  State state_ = State::kHandshaking;
  std::string failure_;
  std::optional<SrtpKeys> keys_;
};

}  // namespace kestrune::webrtc
