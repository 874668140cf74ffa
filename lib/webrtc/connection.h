#pragma once

// One participant's WebRTC transport on the node: a UDP socket of its own
// (port chosen by the system) on which STUN, DTLS and SRTP/SRTCP arrive
// together and are told apart by their first byte (RFC 7983). ICE-lite
// answers the browser's checks, the DTLS server yields the SRTP keys, and
// from then on decrypted RTP and RTCP go to the handlers. Sends may come
// from any thread: they are protected and written under one lock, with a
// plain non-blocking sendto (a full socket buffer drops the packet, as the
// network would).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/webrtc/dtls.h"
#include "lib/webrtc/ice.h"
#include "lib/webrtc/sdp.h"

namespace kestrune::webrtc {

// Counters of what a connection dropped or moved; read by anyone.
struct ConnectionStats {
  std::atomic<uint64_t> stun_dropped{0};  // not a valid check (bad integrity, wrong user, not STUN)
  std::atomic<uint64_t> dtls_dropped{0};  // garbage, a failed handshake, or from an unchecked address
  std::atomic<uint64_t> srtp_dropped{0};  // failed authentication or replay, or before the keys
  std::atomic<uint64_t> other_dropped{0};
  std::atomic<uint64_t> rtp_in{0};
  std::atomic<uint64_t> rtcp_in{0};
  std::atomic<uint64_t> rtp_out{0};
  std::atomic<uint64_t> rtcp_out{0};
  std::atomic<uint64_t> send_dropped{0};  // not connected, consent gone, or the socket buffer full
};

// The addresses our candidates name: `public_host` when it is an IP address
// literal, else every non-loopback interface address (loopback only when
// there is nothing else).
std::vector<boost::asio::ip::address> CandidateAddresses(std::string_view public_host);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Config {
    std::vector<boost::asio::ip::address> addresses;  // what the candidates announce
    std::string remote_ufrag;
    std::string remote_fingerprint;  // sha-256, from the offer
    // How long a check keeps the transport alive (RFC 7675); tests shorten it.
    std::chrono::milliseconds consent_lifetime = kConsentLifetime;
  };
  struct Handlers {
    // Decrypted RTP; the span may be rewritten in place.
    std::function<void(std::span<uint8_t> packet)> on_rtp;
    // A decrypted compound RTCP packet.
    std::function<void(ByteView compound)> on_rtcp;
    // Once, when the browser is gone: no check passed within the consent
    // lifetime of the start, the consent of the selected address lapsed,
    // the DTLS session was closed by the browser or failed, or the socket
    // failed. The connection is of no more use then: the owner closes it.
    std::function<void()> on_dead;
  };
  // Largest datagram we read or write, protection included.
  static constexpr size_t kMaxDatagram = 2048;

  static Result<std::shared_ptr<Connection>> Create(boost::asio::any_io_executor executor,
                                                    std::shared_ptr<DtlsContext> dtls, Config config);
  ~Connection();

  const std::string& LocalUfrag() const { return ufrag_; }
  const std::string& LocalPwd() const { return pwd_; }
  const std::string& LocalFingerprint() const { return dtls_ctx_->Fingerprint(); }
  uint16_t Port() const { return port_; }
  std::vector<Candidate> Candidates() const;
  // The SSRC our own RTCP (receiver reports, feedback) is sent from.
  uint32_t RtcpSsrc() const { return rtcp_ssrc_; }

  // Starts reading and the housekeeping timer; the handlers run on the
  // connection's strand, one at a time.
  void Start(Handlers handlers);
  // Stops everything; sends fail from now on. Safe from any thread, twice.
  void Close();

  // Protects and sends. `buf` holds the packet in its first `len` bytes and
  // has room for kSrtpMaxTrailer more. False when dropped.
  bool SendRtp(std::span<uint8_t> buf, size_t len);
  bool SendRtcp(std::span<uint8_t> buf, size_t len);
  bool Connected() const { return connected_.load(std::memory_order_acquire); }

  const ConnectionStats& Stats() const { return stats_; }

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  bool Send(std::span<uint8_t> buf, size_t len, bool rtcp);
  // The datagram just read, from the address in Impl::from.
  void OnDatagram(std::span<uint8_t> buf, size_t n);
  void NoteSenderReports(ByteView compound, std::chrono::steady_clock::time_point now);
  void OnDtlsConnected();
  void OnTick(bool report);
  // Strand only: tells the owner, once, that the transport is finished.
  void Die();

  std::unique_ptr<Impl> impl_;
  std::shared_ptr<DtlsContext> dtls_ctx_;
  std::string ufrag_;
  std::string pwd_;
  uint16_t port_ = 0;
  uint32_t rtcp_ssrc_ = 0;
  std::vector<boost::asio::ip::address> addresses_;
  std::atomic<bool> connected_{false};
  ConnectionStats stats_;
};

}  // namespace kestrune::webrtc
