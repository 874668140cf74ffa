#pragma once

// Test support: the browser's side of a WebRTC connection with the node, in
// process and blocking. It offers audio and video (sendrecv, with its own
// SSRCs and msid) and a number of receive-only sections, runs the ICE
// controlling checks and the DTLS client handshake on one UDP socket, and
// then protects what it sends and opens what it receives with SRTP. No
// threads of its own; every wait is bounded.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/stun/stun.h"

namespace kestrune::testing {

class WebRtcPeer {
 public:
  struct Options {
    // Receive-only sections besides the sendrecv pair: this many audio and
    // this many video ones (a room of N members needs N - 2 of each for
    // every other member's tracks).
    int receive_pairs = 0;
  };
  // What the answer told us about the other side.
  struct Remote {
    std::string ufrag;
    std::string pwd;
    std::string fingerprint;  // sha-256, as written
    stun::Endpoint candidate;
    // Per answered section, in m-line order: the SSRCs it will send us on.
    std::vector<std::vector<uint32_t>> section_ssrcs;
  };
  // A decrypted packet.
  struct Packet {
    bool rtcp = false;
    Bytes data;
  };

  static constexpr uint8_t kOpusPayloadType = 111;
  static constexpr uint8_t kVp8PayloadType = 96;
  static constexpr uint8_t kMidExtensionId = 4;

  explicit WebRtcPeer(Options options);
  WebRtcPeer() : WebRtcPeer(Options{}) {}
  ~WebRtcPeer();
  WebRtcPeer(const WebRtcPeer&) = delete;
  WebRtcPeer& operator=(const WebRtcPeer&) = delete;

  // The offer: BUNDLE, rtcp-mux, setup:actpass, opus/111 and VP8/96 with
  // "nack pli", the MID extension as id 4.
  std::string Offer() const;
  const std::string& Ufrag() const { return ufrag_; }
  const std::string& Pwd() const { return pwd_; }
  // SHA-256 of our certificate, upper-case hex pairs joined by ':'.
  const std::string& Fingerprint() const { return fingerprint_; }
  uint32_t AudioSsrc() const { return audio_ssrc_; }
  uint32_t VideoSsrc() const { return video_ssrc_; }
  uint16_t Port() const;  // of our socket, on 127.0.0.1

  // Reads the answer's ICE credentials, fingerprint, first candidate and
  // the SSRCs each section announces.
  Status SetAnswer(std::string_view sdp);
  // Or names the other side directly.
  void SetRemote(Remote remote) { remote_ = std::move(remote); }
  const Remote& GetRemote() const { return remote_; }

  // A Binding request as the controlling agent sends it (RFC 8445 §7.1.1):
  // USERNAME "<their ufrag>:<our ufrag>", PRIORITY, ICE-CONTROLLING,
  // USE-CANDIDATE, MESSAGE-INTEGRITY under `pwd` (theirs when empty),
  // FINGERPRINT.
  Bytes BindingRequest(const stun::TransactionId& tid, std::string_view username = {}, std::string_view pwd = {}) const;
  // Sends a check and waits for its success response, whose integrity
  // must verify under their password.
  Status Check(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // The DTLS client handshake (retransmitting on loss); checks the server's
  // certificate against the remote fingerprint and derives the SRTP keys.
  Status Handshake(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Check, then Handshake.
  Status Connect();
  bool Connected() const;
  // The server closed the DTLS session (a close_notify came).
  bool Closed() const;
  // Closes our side of the DTLS session as a browser does when its peer
  // connection closes: a close_notify alert.
  void Hangup();

  // Protects and sends a plain RTP or RTCP packet.
  bool SendRtp(ByteView packet);
  bool SendRtcp(ByteView packet);
  // Protects without sending (to tamper with it first).
  Bytes ProtectRtp(ByteView packet);
  // Sends a datagram to the remote candidate as it is.
  void SendRaw(ByteView datagram);
  // The next datagram of any kind, nothing within `timeout`.
  std::optional<Bytes> ReceiveRaw(std::chrono::milliseconds timeout);
  // The next SRTP or SRTCP datagram that decrypts; everything else that
  // arrives meanwhile (STUN, DTLS, packets that fail) is skipped.
  std::optional<Packet> Receive(std::chrono::milliseconds timeout);
  // Reads without waiting and without copying: how many RTP packets
  // decrypted among the datagrams already queued (at most `max`).
  size_t DrainRtp(size_t max = 1024);
  // Datagrams that failed to decrypt so far.
  uint64_t Undecryptable() const { return undecryptable_; }
  // The socket, to poll several peers at once.
  int Socket() const;

  // A plain RTP packet: version 2, no extension, `payload_size` bytes of
  // payload.
  static Bytes MakeRtp(uint8_t payload_type, uint16_t sequence, uint32_t timestamp, uint32_t ssrc, size_t payload_size);

  struct Impl;

 private:
  std::optional<Packet> Open(Bytes datagram);
  // A DTLS datagram once the handshake is done: only an alert matters.
  void OnDtls(ByteView datagram);

  std::unique_ptr<Impl> impl_;
  Options options_;
  std::string ufrag_;
  std::string pwd_;
  std::string fingerprint_;
  uint32_t audio_ssrc_ = 0;
  uint32_t video_ssrc_ = 0;
  uint64_t tie_breaker_ = 0;
  Remote remote_;
  uint64_t undecryptable_ = 0;
};

}  // namespace kestrune::testing
