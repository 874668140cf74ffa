#pragma once

// Session descriptions (RFC 8866) as a browser offers them for one
// BUNDLEd, rtcp-muxed WebRTC connection (RFC 8829, RFC 8843), and the answer
// an ICE-lite DTLS server gives back. Pure functions over text: parsing
// never reads beyond the given view and reports every malformed or
// oversized input as an error value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace kestrune::webrtc {

inline constexpr ErrorId kErrBadSdp{"sdp: malformed description"};

// Bounds on what an offer may hold; beyond them the offer is malformed.
inline constexpr size_t kMaxSdpBytes = 64 * 1024;
inline constexpr size_t kMaxSdpLineBytes = 4096;
inline constexpr size_t kMaxSections = 64;
inline constexpr size_t kMaxCodecsPerSection = 64;
inline constexpr size_t kMaxExtensionsPerSection = 32;
inline constexpr size_t kMaxSsrcsPerSection = 16;
inline constexpr size_t kMaxFeedbackPerCodec = 16;  // a=rtcp-fb values, "*" ones included

// The RTP header extension carrying the m-section's MID (RFC 8843 §15.2).
inline constexpr std::string_view kMidExtensionUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

enum class Direction : uint8_t { kSendRecv, kSendOnly, kRecvOnly, kInactive };
enum class MediaKind : uint8_t { kAudio, kVideo, kOther };

std::string_view DirectionName(Direction d);  // "sendrecv", ...
// The direction an answerer mirrors: sendonly <-> recvonly, the rest as is.
Direction Reverse(Direction d);

struct Codec {
  uint8_t payload_type = 0;
  std::string name;  // as in a=rtpmap ("opus", "VP8", "H264")
  uint32_t clock_rate = 0;
  uint16_t channels = 0;              // audio: the rtpmap's channel count, 1 when absent; video: 0
  std::string fmtp;                   // the a=fmtp parameter text, "" when none
  std::vector<std::string> feedback;  // a=rtcp-fb values for this payload type, e.g. "nack pli"

  friend bool operator==(const Codec&, const Codec&) = default;
};

struct Extension {
  uint8_t id = 0;  // 1..14 (one-byte form) or 1..255 (two-byte form)
  std::string uri;
  friend bool operator==(const Extension&, const Extension&) = default;
};

struct OfferSection {
  MediaKind kind = MediaKind::kOther;
  std::string media;  // the m= line's media: "audio", "video", "application", ...
  uint16_t port = 0;
  std::string protocol;              // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP", ...
  std::vector<std::string> formats;  // the m= line's format list as written
  std::string mid;
  Direction direction = Direction::kSendRecv;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  std::vector<Codec> codecs;  // the formats that have an a=rtpmap, in m= line order
  std::vector<Extension> extensions;
  // The SSRCs the offerer will send media on (a=ssrc ids, minus the repair
  // SSRCs of each a=ssrc-group:FID), in order of first appearance.
  std::vector<uint32_t> ssrcs;
  std::string msid_stream;  // from a=msid (or a=ssrc:<id> msid:), "" when none
  std::string msid_track;
  // Transport attributes: the section's own, else the session-level ones.
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_hash;  // lower-case hash name, e.g. "sha-256"
  std::string fingerprint;       // as written, e.g. "AB:CD:..."
  std::string setup;             // "actpass", "active", "passive", "" when none
  friend bool operator==(const OfferSection&, const OfferSection&) = default;
};

struct Offer {
  std::vector<OfferSection> sections;  // in m-line order
  std::vector<std::string> bundle;     // the mids of the a=group:BUNDLE line, empty when none
  friend bool operator==(const Offer&, const Offer&) = default;
};

// Parses an offer. Malformed: lines not of the form "<letter>=<text>", a
// section attribute before the first m= line where only section attributes
// may stand, numbers out of range, a missing v=, any bound above exceeded.
// Unknown attributes are skipped.
Result<Offer> ParseOffer(std::string_view sdp);

// What we answer for one offered m-section.
struct NegotiatedSection {
  MediaKind kind = MediaKind::kOther;
  std::string mid;
  // Refused (port 0 in the answer): not audio or video, not
  // UDP/TLS/RTP/SAVPF, port 0 in the offer, outside the BUNDLE group, no
  // rtcp-mux, or no codec we forward.
  bool rejected = true;
  Direction direction = Direction::kInactive;  // ours, Reverse() of the offer's
  // The offered codecs we forward, in the offer's order and with its payload
  // types and fmtp; feedback reduced to what we relay ("nack pli", "ccm fir").
  // Audio: opus/48000/2, G722/8000, PCMU/8000, PCMA/8000. Video: VP8, VP9,
  // AV1 (all /90000), H264/90000 only with packetization-mode=1.
  std::vector<Codec> codecs;
  uint8_t mid_extension_id = 0;  // 0 when the offer has no MID extension
  // What the offerer will send here (empty unless its direction sends).
  std::vector<uint32_t> remote_ssrcs;
  std::string remote_track_id;
};

// The negotiation of every section of `offer`, one entry per m-line in order.
// Fails (kErrBadSdp) when no section is accepted, when the accepted sections
// lack ICE credentials or a fingerprint, or when the offer's setup is
// "passive" (we are always the DTLS server).
Result<std::vector<NegotiatedSection>> Negotiate(const Offer& offer);

struct Candidate {
  std::string ip;  // an IP address literal
  uint16_t port = 0;
};

struct LocalDescription {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;  // SHA-256 of our certificate as upper-case hex pairs joined by ':'
  std::vector<Candidate> candidates;
  uint64_t session_id = 0;  // the o= line's session id
};

// A track we will send on a section, named in the answer so the browser
// files it under this stream.
struct SectionSend {
  std::string stream_id;
  std::string track_id;
  uint32_t ssrc = 0;
  std::string cname;
};

// The answer. `sends` has one entry per section (nullopt: name nothing).
// Session level: v=, o=, s=, t=, a=group:BUNDLE with the accepted mids,
// a=ice-lite, a=msid-semantic. Accepted sections: m=<media> 9 <protocol>
// <accepted payload types>, c=IN IP4 0.0.0.0, our ICE credentials and
// fingerprint, a=setup:passive, a=mid, the MID extension, the direction,
// a=msid and a=ssrc lines of `sends`, a=rtcp-mux (and a=rtcp-rsize when
// offered), the codecs' rtpmap/rtcp-fb/fmtp, every candidate and
// a=end-of-candidates. Rejected sections: m=<media> 0 <protocol> <formats>
// with c= and a=mid. Lines end in CRLF.
std::string WriteAnswer(const Offer& offer, const std::vector<NegotiatedSection>& negotiated,
                        const LocalDescription& local, const std::vector<std::optional<SectionSend>>& sends);

}  // namespace kestrune::webrtc
