// Negotiating an offer and writing the answer we give as an ICE-lite DTLS
// server (RFC 8829 §5.3, RFC 8843 §7.3).
#include <algorithm>
#include <string>
#include <utility>

#include "lib/webrtc/sdp.h"
#include "lib/webrtc/sdp_text.h"

namespace kestrune::webrtc {
namespace {

using sdp_text::Bad;
using sdp_text::EqualsNoCase;
using sdp_text::Trim;

constexpr std::string_view kSavpf = "UDP/TLS/RTP/SAVPF";

// The fmtp parameter `key` (RFC 6184 §8.1 style "a=b;c=d"), "" when absent.
std::string_view FmtpParameter(std::string_view fmtp, std::string_view key) {
  // Takes one item per pass. find() gives npos when no ';' is left, and the min with the size
  // turns that into the rest of the text, so the last item needs no separator.
  while (!fmtp.empty()) {
    const size_t semi = std::min(fmtp.find(';'), fmtp.size());
    const std::string_view item = Trim(fmtp.substr(0, semi));
    // Capped because the last item has no ';' after it: semi + 1 would then lie past the end,
    // where remove_prefix is undefined.
    fmtp.remove_prefix(std::min(semi + 1, fmtp.size()));
    const size_t eq = item.find('=');
    // Both halves are trimmed, so "profile-level-id=42e01f; packetization-mode=1" yields "1"
    // despite the space after the ';'. The first match wins, and an item without '=' is passed
    // over.
    if (eq != std::string_view::npos && EqualsNoCase(Trim(item.substr(0, eq)), key)) return Trim(item.substr(eq + 1));
  }
  return {};
}

// Name, clock rate and, for audio, channel count must all fit; names compare without regard to
// case. "opus/48000" with no channel count has channels 1 and so fails.
bool Forwarded(MediaKind kind, const Codec& c) {
  if (kind == MediaKind::kAudio) {
    if (EqualsNoCase(c.name, "opus")) return c.clock_rate == 48000 && c.channels == 2;
    const bool narrow = EqualsNoCase(c.name, "G722") || EqualsNoCase(c.name, "PCMU") || EqualsNoCase(c.name, "PCMA");
    return narrow && c.clock_rate == 8000 && c.channels == 1;
  }
  if (kind == MediaKind::kVideo) {
    if (c.clock_rate != 90000) return false;
    if (EqualsNoCase(c.name, "VP8") || EqualsNoCase(c.name, "VP9") || EqualsNoCase(c.name, "AV1")) return true;
    // Mode 0 (single NAL unit) is not what browsers send at scale, and we
    // forward packets as they come: only non-interleaved mode.
    return EqualsNoCase(c.name, "H264") && FmtpParameter(c.fmtp, "packetization-mode") == "1";
  }
  return false;
}

bool SendsMedia(Direction d) { return d == Direction::kSendRecv || d == Direction::kSendOnly; }

void Line(std::string& out, std::string_view a, std::string_view b = {}, std::string_view c = {},
          std::string_view d = {}) {
  out.append(a).append(b).append(c).append(d).append("\r\n");
}

}  // namespace

// Each section starts out rejected, and a check that fails before acceptance just moves on and
// leaves that default. A failure after acceptance ends the whole negotiation instead.
Result<std::vector<NegotiatedSection>> Negotiate(const Offer& offer) {
  std::vector<NegotiatedSection> out;
  out.reserve(offer.sections.size());
  const OfferSection* first_accepted = nullptr;
  for (const OfferSection& s : offer.sections) {
    // Added before any check, so a refused section still has its entry and out[i] keeps matching
    // offer.sections[i]; WriteAnswer pairs the two by index.
    NegotiatedSection& n = out.emplace_back();
    n.kind = s.kind;
    n.mid = s.mid;
    if (s.kind == MediaKind::kOther || s.protocol != kSavpf || s.port == 0 || s.mid.empty() || !s.rtcp_mux) continue;
    // An offer without a BUNDLE group has an empty list, and this test is then skipped rather than
    // refusing every mid.
    if (!offer.bundle.empty() && std::find(offer.bundle.begin(), offer.bundle.end(), s.mid) == offer.bundle.end()) {
      continue;
    }
    for (const Codec& c : s.codecs) {
      if (!Forwarded(s.kind, c)) continue;
      Codec kept = c;
      kept.feedback.clear();
      for (const std::string& fb : c.feedback) {
        if (fb == "nack pli" || fb == "ccm fir") kept.feedback.push_back(fb);
      }
      n.codecs.push_back(std::move(kept));
    }
    if (n.codecs.empty()) continue;
    n.rejected = false;
    n.direction = Reverse(s.direction);
    for (const Extension& e : s.extensions) {
      if (e.uri == kMidExtensionUri) n.mid_extension_id = e.id;
    }
    if (SendsMedia(s.direction)) {
      n.remote_ssrcs = s.ssrcs;
      n.remote_track_id = s.msid_track;
    }
    // Reached only by accepted sections, so a refused data channel without credentials does not
    // fail the offer.
    if (s.ice_ufrag.empty() || s.ice_pwd.empty()) return Bad(0, "no ICE credentials for mid " + s.mid);
    if (s.fingerprint.empty()) return Bad(0, "no fingerprint for mid " + s.mid);
    // We are always the DTLS server (RFC 5763 §5): an offerer that insists on
    // being it too cannot be answered.
    if (s.setup == "passive") return Bad(0, "setup:passive offered for mid " + s.mid);
    // The accepted sections share one BUNDLE transport, so one set of
    // credentials: differing ones would leave us checking the wrong ones.
    if (first_accepted == nullptr) {
      // Points into `offer`, which stays unchanged during the loop; each later accepted section is
      // compared with this one.
      first_accepted = &s;
    } else if (s.ice_ufrag != first_accepted->ice_ufrag || s.ice_pwd != first_accepted->ice_pwd ||
               s.fingerprint != first_accepted->fingerprint || s.fingerprint_hash != first_accepted->fingerprint_hash) {
      return Bad(0, "accepted sections disagree on transport for mid " + s.mid);
    }
  }
  if (first_accepted == nullptr) return Bad(0, "no acceptable m-section");
  return out;
}

std::string WriteAnswer(const Offer& offer, const std::vector<NegotiatedSection>& negotiated,
                        const LocalDescription& local, const std::vector<std::optional<SectionSend>>& sends) {
  // An index beyond `negotiated` counts as refused, so a short vector is never read past its end.
  auto accepted = [&](size_t i) { return i < negotiated.size() && !negotiated[i].rejected; };
  std::string out;
  out.reserve(2048 + 1024 * offer.sections.size());
  Line(out, "v=0");
  Line(out, "o=- ", std::to_string(local.session_id), " 2 IN IP4 127.0.0.1");
  Line(out, "s=-");
  Line(out, "t=0 0");
  std::string bundle;
  for (size_t i = 0; i < offer.sections.size(); ++i) {
    // Each mid brings its own leading space, so mids 0 and 1 give "a=group:BUNDLE 0 1", and an
    // empty string means that nothing was accepted.
    if (accepted(i)) bundle.append(" ").append(negotiated[i].mid);
  }
  if (!bundle.empty()) Line(out, "a=group:BUNDLE", bundle);
  Line(out, "a=ice-lite");
  Line(out, "a=msid-semantic: WMS *");

  // Built once and appended to every accepted section, since they share one transport.
  std::string candidates;
  for (size_t i = 0; i < local.candidates.size(); ++i) {
    // RFC 8445 §5.1.2.1: host type preference 126, local preference falling
    // with each candidate, component 1.
    const uint32_t local_pref = i < 65535 ? static_cast<uint32_t>(65535 - i) : 0;
    // The first candidate gets 126 * 2^24 + 65535 * 256 + 255 = 2130706431, the second 256 less,
    // 2130706175. The unsigned operands keep the shifts in 32 bits without overflow.
    const uint32_t priority = (126u << 24) | (local_pref << 8) | (256u - 1u);
    const Candidate& c = local.candidates[i];
    Line(candidates, "a=candidate:", std::to_string(i + 1), " 1 udp ",
         std::to_string(priority) + " " + c.ip + " " + std::to_string(c.port) + " typ host");
  }
  Line(candidates, "a=end-of-candidates");

  for (size_t i = 0; i < offer.sections.size(); ++i) {
    const OfferSection& s = offer.sections[i];
    // The answer needs one m= line per offered one, in the same order, so a refused section is
    // still written, with the offer's own protocol and formats.
    if (!accepted(i)) {
      std::string formats;
      for (const std::string& f : s.formats) formats.append(" ").append(f);
      Line(out, "m=", s.media, " 0 ", s.protocol + formats);
      Line(out, "c=IN IP4 0.0.0.0");
      if (!s.mid.empty()) Line(out, "a=mid:", s.mid);
      continue;
    }
    const NegotiatedSection& n = negotiated[i];
    // Null when `sends` is too short or holds nullopt here; otherwise it points into `sends`, with
    // no copy made.
    const SectionSend* send = i < sends.size() && sends[i] ? &*sends[i] : nullptr;
    std::string pts;
    for (const Codec& c : n.codecs) pts.append(" ").append(std::to_string(c.payload_type));
    // The protocol can be a literal because Negotiate accepts no section with another one.
    Line(out, "m=", s.media, " 9 UDP/TLS/RTP/SAVPF", pts);
    Line(out, "c=IN IP4 0.0.0.0");
    Line(out, "a=rtcp:9 IN IP4 0.0.0.0");
    Line(out, "a=ice-ufrag:", local.ice_ufrag);
    Line(out, "a=ice-pwd:", local.ice_pwd);
    Line(out, "a=fingerprint:sha-256 ", local.fingerprint);
    Line(out, "a=setup:passive");
    Line(out, "a=mid:", n.mid);
    if (n.mid_extension_id != 0) {
      Line(out, "a=extmap:", std::to_string(n.mid_extension_id), " ", kMidExtensionUri);
    }
    Line(out, "a=", DirectionName(n.direction));
    if (send) Line(out, "a=msid:", send->stream_id, " ", send->track_id);
    Line(out, "a=rtcp-mux");
    if (s.rtcp_rsize) Line(out, "a=rtcp-rsize");
    for (const Codec& c : n.codecs) {
      const std::string pt = std::to_string(c.payload_type);
      std::string encoding = c.name + "/" + std::to_string(c.clock_rate);
      // A count of 1 is left out, as it is what an rtpmap without a count means: PCMU gives
      // "PCMU/8000", opus "opus/48000/2".
      if (n.kind == MediaKind::kAudio && c.channels > 1) encoding += "/" + std::to_string(c.channels);
      Line(out, "a=rtpmap:", pt, " ", encoding);
      for (const std::string& fb : c.feedback) Line(out, "a=rtcp-fb:", pt, " ", fb);
      if (!c.fmtp.empty()) Line(out, "a=fmtp:", pt, " ", c.fmtp);
    }
    if (send) {
      const std::string ssrc = std::to_string(send->ssrc);
      Line(out, "a=ssrc:", ssrc, " cname:", send->cname);
      Line(out, "a=ssrc:", ssrc, " msid:", send->stream_id + " " + send->track_id);
    }
    out.append(candidates);
  }
  return out;
}

}  // namespace kestrune::webrtc
