#pragma once

// RTP (RFC 3550 §5.1) with header extensions (RFC 8285) and the RTCP
// packets a forwarding unit reads and writes (RFC 3550 §6.4, RFC 4585 §6.3.1,
// RFC 5104 §4.3.1). Pure functions over byte spans; parsing never reads
// outside the given span.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/encoding.h"

namespace kestrune::webrtc {

inline constexpr size_t kRtpHeaderSize = 12;
// The longest MID we write into a header extension.
inline constexpr size_t kMaxMidBytes = 16;
// Bytes a rewritten packet can grow by: a fresh extension block holding the MID.
inline constexpr size_t kRtpRewriteGrowth = 4 + 2 + kMaxMidBytes + 3;

// RFC 7983 §7: what the first byte of a datagram on a WebRTC port says.
enum class PacketClass : uint8_t { kStun, kDtls, kRtp, kOther };
PacketClass Classify(ByteView datagram);

// RFC 5761 §4: RTP and RTCP on one port are told apart by the second byte.
bool IsRtcp(ByteView packet);

struct RtpPacket {
  bool marker = false;
  bool padding = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrc_count = 0;
  size_t payload_offset = 0;  // after the CSRCs and the extension block
  std::string_view mid;       // the MID extension element, empty when absent
};

// Parses a decrypted RTP packet; `mid_extension_id` (0: none) names the
// extension element read into `mid`. Nullopt when malformed: not version 2,
// shorter than its CSRCs or extension block, bad extension elements, or a
// padding count that is zero or longer than the payload.
std::optional<RtpPacket> ParseRtp(ByteView packet, uint8_t mid_extension_id);

struct RtpRewrite {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  uint8_t mid_extension_id = 0;  // 0: write no extension
  std::string_view mid;          // 1..kMaxMidBytes bytes when an id is given
};

// Writes `packet` (parsed as `parsed`) into `out` with SSRC, payload type
// and header extensions replaced: the only extension written is the MID
// (one-byte form for ids 1..14, two-byte form otherwise). Sequence number,
// timestamp, marker, CSRCs, payload and padding are kept. Returns the
// length, or 0 when `out` is too small (it needs packet.size() +
// kRtpRewriteGrowth) or the MID does not fit.
size_t RewriteRtp(ByteView packet, const RtpPacket& parsed, const RtpRewrite& rewrite, std::span<uint8_t> out);

namespace rtcp {
inline constexpr uint8_t kSenderReport = 200;
inline constexpr uint8_t kReceiverReport = 201;
inline constexpr uint8_t kSourceDescription = 202;
inline constexpr uint8_t kBye = 203;
inline constexpr uint8_t kTransportFeedback = 205;  // RTPFB
inline constexpr uint8_t kPayloadFeedback = 206;    // PSFB
inline constexpr uint8_t kFmtPli = 1;
inline constexpr uint8_t kFmtFir = 4;
}  // namespace rtcp

// One packet of a compound RTCP packet.
struct RtcpPacket {
  uint8_t count = 0;  // RC or FMT
  uint8_t type = 0;
  ByteView raw;   // the whole packet, header included, padding included
  ByteView body;  // after the 4-byte header, padding removed
};

// Splits a decrypted compound packet. Nullopt when any packet is malformed
// (version, length beyond the datagram, padding); a compound packet of more
// than 64 packets is malformed too.
std::optional<std::vector<RtcpPacket>> ParseRtcp(ByteView compound);

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp = 0;
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
};
std::optional<SenderReport> ParseSenderReport(const RtcpPacket& p);

// Picture loss (PLI) or full intra request (FIR) asking `media_ssrc` for a
// key frame.
struct KeyFrameRequest {
  uint32_t media_ssrc = 0;
  bool fir = false;
};
// The key-frame requests of one packet (a FIR may name several sources).
std::vector<KeyFrameRequest> ParseKeyFrameRequests(const RtcpPacket& p);

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  uint32_t cumulative_lost = 0;  // 24 bits
  uint32_t highest_sequence = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;
  uint32_t delay_since_last_sr = 0;
};

// Writers append whole packets to `out`; a compound packet is built by
// appending several, a receiver report first.
void AppendSenderReport(Bytes& out, const SenderReport& sr);  // with no report blocks
void AppendReceiverReport(Bytes& out, uint32_t sender_ssrc, std::span<const ReportBlock> blocks);  // <= 31
void AppendPli(Bytes& out, uint32_t sender_ssrc, uint32_t media_ssrc);
void AppendFir(Bytes& out, uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t sequence);

}  // namespace kestrune::webrtc
