/*
 * Reads and writes RTP and RTCP in network byte order. Classify sorts a datagram by its first
 * byte. ParseRtp validates the header and records where the payload starts; RewriteRtp uses that
 * result, with the same packet, to put a new header before the unchanged payload. ParseRtcp splits
 * a compound into packets, which the report and feedback parsers then read, and the Append
 * functions add whole RTCP packets to the end of a buffer.
 */
#include "lib/webrtc/rtp.h"

#include <cstring>

namespace kestrune::webrtc {
namespace {

// Neither reader checks bounds: the caller must know that two bytes, or four for Get32, exist at
// `at`.
uint16_t Get16(ByteView b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
uint32_t Get32(ByteView b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void Append32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  Put32(b, v);
  out.insert(out.end(), b, b + 4);
}
// The common RTCP header: version 2, no padding, `count`, `type`, and the
// length in 32-bit words minus one.
void AppendRtcpHeader(Bytes& out, uint8_t count, uint8_t type, size_t body_words) {
  out.push_back(static_cast<uint8_t>(0x80 | (count & 0x1F)));
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(body_words >> 8));
  out.push_back(static_cast<uint8_t>(body_words));
}

// Walks the elements of an RFC 8285 extension block; false when one runs
// past the block. `fn(id, value)` sees every element but padding.
template <class Fn>
bool ForEachExtension(uint16_t profile, ByteView block, Fn&& fn) {
  const bool one_byte = profile == 0xBEDE;
  // The low four bits of the two-byte profile are free for the application, so 0x1000 to 0x100F
  // all match.
  const bool two_byte = (profile & 0xFFF0) == 0x1000;
  if (!one_byte && !two_byte) return true;  // another profile's extension: nothing we read
  size_t i = 0;
  while (i < block.size()) {
    const uint8_t first = block[i];
    if (first == 0) {  // padding
      ++i;
      continue;
    }
    uint8_t id;
    size_t len;
    if (one_byte) {
      id = first >> 4;
      // The one-byte form stores the length minus one: 0x41 is ID 4 with two bytes of value.
      len = (first & 0x0F) + 1u;
      if (id == 15) return true;  // reserved: stop reading (RFC 8285 §4.2)
      i += 1;
    } else {
      if (i + 1 >= block.size()) return false;
      id = first;
      len = block[i + 1];
      i += 2;
    }
    // Here i is at most block.size(), so the subtraction cannot wrap. In the two-byte form a
    // length of 0 passes and gives an empty value.
    if (len > block.size() - i) return false;
    fn(id, block.subspan(i, len));
    i += len;
  }
  return true;
}

}  // namespace

PacketClass Classify(ByteView datagram) {
  if (datagram.empty()) return PacketClass::kOther;
  const uint8_t b = datagram[0];
  if (b <= 3) return PacketClass::kStun;
  if (b >= 20 && b <= 63) return PacketClass::kDtls;
  // Version 2 in the top two bits gives 128 to 191 for RTP and RTCP alike; IsRtcp separates them.
  if (b >= 128 && b <= 191) return PacketClass::kRtp;
  return PacketClass::kOther;
}

// In RTP this byte is the marker and payload type, so a marked packet with payload type 64 to 95
// would be taken for RTCP. Those types must stay unused on a shared port.
bool IsRtcp(ByteView packet) { return packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223; }

std::optional<RtpPacket> ParseRtp(ByteView packet, uint8_t mid_extension_id) {
  if (packet.size() < kRtpHeaderSize || (packet[0] >> 6) != 2) return std::nullopt;
  RtpPacket p;
  p.padding = (packet[0] & 0x20) != 0;
  const bool extension = (packet[0] & 0x10) != 0;
  p.csrc_count = packet[0] & 0x0F;
  p.marker = (packet[1] & 0x80) != 0;
  p.payload_type = packet[1] & 0x7F;
  p.sequence = Get16(packet, 2);
  p.timestamp = Get32(packet, 4);
  p.ssrc = Get32(packet, 8);
  // Up to 15 CSRCs can add 60 bytes, so the offset is checked before anything is read or
  // subtracted there.
  size_t offset = kRtpHeaderSize + 4u * p.csrc_count;
  if (offset > packet.size()) return std::nullopt;
  if (extension) {
    if (packet.size() - offset < 4) return std::nullopt;
    const uint16_t profile = Get16(packet, offset);
    const size_t words = Get16(packet, offset + 2);
    offset += 4;
    if (words * 4 > packet.size() - offset) return std::nullopt;
    const ByteView block = packet.subspan(offset, words * 4);
    const bool ok = ForEachExtension(profile, block, [&](uint8_t id, ByteView value) {
      // An ID of 0 turns the lookup off. Without that test a one-byte element such as 0x01, with
      // ID 0 and length 2, would match. If the ID occurs twice, the last value wins.
      if (mid_extension_id != 0 && id == mid_extension_id) p.mid = AsText(value);
    });
    if (!ok) return std::nullopt;
    offset += words * 4;
  }
  p.payload_offset = offset;
  if (p.padding) {
    // The last byte counts the padding including itself, so 0 is invalid. When nothing follows the
    // header, any count is too large, so a header byte is not mistaken for padding.
    const size_t pad = packet.back();
    if (pad == 0 || pad > packet.size() - offset) return std::nullopt;
  }
  return p;
}

// Returns the bytes written, or 0 when the input does not fit together or `out` is too small.
// `out` must not overlap `packet`, since the parts are copied with memcpy. The old extension block
// is dropped, and only the mid is written in its place.
size_t RewriteRtp(ByteView packet, const RtpPacket& parsed, const RtpRewrite& rewrite, std::span<uint8_t> out) {
  const size_t csrc_end = kRtpHeaderSize + 4u * parsed.csrc_count;
  if (parsed.payload_offset < csrc_end || parsed.payload_offset > packet.size()) return 0;
  const size_t payload = packet.size() - parsed.payload_offset;
  size_t ext = 0;  // the extension block with its 4-byte header
  const bool write_mid = rewrite.mid_extension_id != 0;
  // The one-byte form can carry IDs 1 to 14; larger ones need the two-byte form.
  const bool one_byte = rewrite.mid_extension_id <= 14;
  if (write_mid) {
    if (rewrite.mid.empty() || rewrite.mid.size() > kMaxMidBytes) return 0;
    const size_t element = (one_byte ? 1 : 2) + rewrite.mid.size();
    // The element is rounded up to whole words: mid "1" under ID 4 takes 2 bytes, padded to 4, so
    // ext is 8.
    ext = 4 + (element + 3) / 4 * 4;
  }
  const size_t total = csrc_end + ext + payload;
  if (total > out.size()) return 0;
  uint8_t* o = out.data();
  // The padding bit is kept because the payload copy below brings the padding bytes and their
  // count along.
  o[0] = static_cast<uint8_t>(0x80 | (parsed.padding ? 0x20 : 0) | (write_mid ? 0x10 : 0) | parsed.csrc_count);
  o[1] = static_cast<uint8_t>((parsed.marker ? 0x80 : 0) | (rewrite.payload_type & 0x7F));
  std::memcpy(o + 2, packet.data() + 2, 6);  // sequence number and timestamp
  Put32(o + 8, rewrite.ssrc);
  std::memcpy(o + kRtpHeaderSize, packet.data() + kRtpHeaderSize, csrc_end - kRtpHeaderSize);
  size_t at = csrc_end;
  if (write_mid) {
    Put16(o + at, one_byte ? 0xBEDE : 0x1000);
    Put16(o + at + 2, static_cast<uint16_t>((ext - 4) / 4));
    at += 4;
    // Zeroes the block first, so the bytes left after the element read as padding.
    std::memset(o + at, 0, ext - 4);
    if (one_byte) {
      o[at] = static_cast<uint8_t>((rewrite.mid_extension_id << 4) | (rewrite.mid.size() - 1));
      std::memcpy(o + at + 1, rewrite.mid.data(), rewrite.mid.size());
    } else {
      o[at] = rewrite.mid_extension_id;
      o[at + 1] = static_cast<uint8_t>(rewrite.mid.size());
      std::memcpy(o + at + 2, rewrite.mid.data(), rewrite.mid.size());
    }
    at += ext - 4;
  }
  std::memcpy(o + at, packet.data() + parsed.payload_offset, payload);
  return total;
}

std::optional<std::vector<RtcpPacket>> ParseRtcp(ByteView compound) {
  std::vector<RtcpPacket> packets;
  size_t at = 0;
  while (at < compound.size()) {
    // One bad packet, or a 65th, rejects the whole compound, including the packets already read.
    if (packets.size() == 64 || compound.size() - at < 4 || (compound[at] >> 6) != 2) return std::nullopt;
    // The field holds words minus one: 6 means 28 bytes. Even 0 gives 4, so the loop always
    // advances.
    const size_t len = (size_t{Get16(compound, at + 2)} + 1) * 4;
    if (len > compound.size() - at) return std::nullopt;
    RtcpPacket p;
    p.count = compound[at] & 0x1F;
    p.type = compound[at + 1];
    // A view into `compound`, which must outlive the packet; it keeps the header and padding that
    // body leaves out.
    p.raw = compound.subspan(at, len);
    size_t body = len - 4;
    if ((compound[at] & 0x20) != 0) {
      const size_t pad = compound[at + len - 1];
      if (pad == 0 || pad > body) return std::nullopt;
      body -= pad;
    }
    p.body = p.raw.subspan(4, body);
    packets.push_back(p);
    at += len;
  }
  if (packets.empty()) return std::nullopt;
  return packets;
}

std::optional<SenderReport> ParseSenderReport(const RtcpPacket& p) {
  // The 24 bytes are the SSRC and the sender's own figures; any report blocks after them are
  // ignored.
  if (p.type != rtcp::kSenderReport || p.body.size() < 24) return std::nullopt;
  SenderReport sr;
  sr.ssrc = Get32(p.body, 0);
  sr.ntp = (uint64_t{Get32(p.body, 4)} << 32) | Get32(p.body, 8);
  sr.rtp_timestamp = Get32(p.body, 12);
  sr.packet_count = Get32(p.body, 16);
  sr.octet_count = Get32(p.body, 20);
  return sr;
}

std::vector<KeyFrameRequest> ParseKeyFrameRequests(const RtcpPacket& p) {
  std::vector<KeyFrameRequest> out;
  // Two SSRCs, sender and media, fill the first 8 bytes. In feedback packets the count field
  // carries the message format instead of a count.
  if (p.type != rtcp::kPayloadFeedback || p.body.size() < 8) return out;
  if (p.count == rtcp::kFmtPli) {
    // A PLI names its target in the media SSRC field, while a FIR names one in each entry.
    out.push_back({Get32(p.body, 4), false});
  } else if (p.count == rtcp::kFmtFir) {
    // FCI entries of 8 bytes: SSRC, sequence number, 24 reserved bits.
    for (size_t at = 8; at + 8 <= p.body.size(); at += 8) out.push_back({Get32(p.body, at), true});
  }
  return out;
}

void AppendSenderReport(Bytes& out, const SenderReport& sr) {
  AppendRtcpHeader(out, 0, rtcp::kSenderReport, 6);
  Append32(out, sr.ssrc);
  Append32(out, static_cast<uint32_t>(sr.ntp >> 32));
  Append32(out, static_cast<uint32_t>(sr.ntp));
  Append32(out, sr.rtp_timestamp);
  Append32(out, sr.packet_count);
  Append32(out, sr.octet_count);
}

void AppendReceiverReport(Bytes& out, uint32_t sender_ssrc, std::span<const ReportBlock> blocks) {
  // The count field has five bits, so blocks past the 31st are left out; 32 would be masked to 0.
  if (blocks.size() > 31) blocks = blocks.first(31);
  // One word for the sender and six per block: two blocks make 13, a packet of 56 bytes.
  AppendRtcpHeader(out, static_cast<uint8_t>(blocks.size()), rtcp::kReceiverReport, 1 + 6 * blocks.size());
  Append32(out, sender_ssrc);
  for (const ReportBlock& b : blocks) {
    Append32(out, b.ssrc);
    // The mask keeps the 24-bit loss total from spilling into the fraction's byte.
    Append32(out, (uint32_t{b.fraction_lost} << 24) | (b.cumulative_lost & 0xFFFFFF));
    Append32(out, b.highest_sequence);
    Append32(out, b.jitter);
    Append32(out, b.last_sr);
    Append32(out, b.delay_since_last_sr);
  }
}

void AppendPli(Bytes& out, uint32_t sender_ssrc, uint32_t media_ssrc) {
  AppendRtcpHeader(out, rtcp::kFmtPli, rtcp::kPayloadFeedback, 2);
  Append32(out, sender_ssrc);
  Append32(out, media_ssrc);
}

void AppendFir(Bytes& out, uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t sequence) {
  AppendRtcpHeader(out, rtcp::kFmtFir, rtcp::kPayloadFeedback, 4);
  Append32(out, sender_ssrc);
  Append32(out, 0);  // the media source field is unused in a FIR (RFC 5104 §4.3.1.2)
  Append32(out, media_ssrc);
  // The sequence number takes the top byte and the reserved bits stay zero. Receivers use it to
  // tell a new request from a repeat, so the caller must advance it for each new one.
  Append32(out, uint32_t{sequence} << 24);
}

}  // namespace kestrune::webrtc
