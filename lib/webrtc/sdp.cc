/*
 * Turns the text of an SDP offer into an Offer, failing with a line number at the first line that
 * breaks a rule. Lines are read once from top to bottom: attributes before the first m= line set
 * session defaults, and later ones go to the section being built. Because attributes may come in
 * any order, each section first gathers raw pieces by payload type and SSRC, and these are joined
 * into codecs, SSRCs and transport values when the next m= line or the end of the text closes it.
 * Unknown attributes are skipped, but unknown line types are errors. Size and count limits are
 * checked along the way to bound what an offer can make the parser store.
 */
#include "lib/webrtc/sdp.h"

#include "lib/webrtc/sdp_text.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace kestrune::webrtc {
namespace {

using sdp_text::Bad;
using sdp_text::EqualsNoCase;
using sdp_text::Lower;
using sdp_text::Trim;

constexpr std::string_view kSavpf = "UDP/TLS/RTP/SAVPF";

// Lets hash names be compared without regard to case, so "SHA-256" and "sha-256" count as the
// same.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// RFC 8866 §9 token-char: the mids, media, codec names and hash names we
// copy into the answer stay within it, so nothing hostile reaches our output.
bool IsTokenChar(char c) {
  // Explicit ranges keep the result independent of the locale and well defined for negative char
  // values, which the isalnum family does not accept.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`{|}~").find(c) != std::string_view::npos;
}

// The empty check is needed because all_of is true for an empty range.
bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// A protocol is tokens joined by '/' ("UDP/TLS/RTP/SAVPF").
bool IsProtocol(std::string_view s) {
  if (s.empty() || s.front() == '/' || s.back() == '/') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '/' || IsTokenChar(c); });
}

// RFC 8839 §5.4: ice-char = ALPHA / DIGIT / "+" / "/".
bool IsIceString(std::string_view s, size_t min, size_t max) {
  // Callers pass the lower bound: 4 characters for a ufrag and 22 for a password, both with an
  // upper bound of 256.
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 8122 §5: fingerprint = 2UHEX *(":" 2UHEX); lower case is tolerated.
bool IsFingerprint(std::string_view s) {
  // n hex pairs joined by colons take 3n - 1 characters, so size + 1 must divide by 3. A 32-byte
  // digest gives 95 characters.
  if (s.size() < 2 || (s.size() + 1) % 3 != 0) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Every third character, at index 2, 5, 8 and so on, must be a colon, and the others hex
    // digits.
    if (i % 3 == 2 ? s[i] != ':' : !IsHex(s[i])) return false;
  }
  return true;
}

// Decimal digits only, no sign, at most `max`.
bool ParseNumber(std::string_view s, uint64_t max, uint64_t& out) {
  // Leading zeros are accepted, so "007" is 7; the cap of 20 characters is the length of the
  // largest 64-bit number. On failure `out` is left as it was.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d <= max without overflowing. With max 127 and v = 12, digit 7 passes since
    // 120 / 10 is 12, while digit 8 fails since 119 / 10 is 11. `max` must be at least 9, or max -
    // d could wrap around.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// The limit of 127 is what lets callers index the 128-entry tables with the result unchecked.
bool ParsePayloadType(std::string_view s, uint8_t& pt) {
  uint64_t v = 0;
  if (!ParseNumber(s, 127, v)) return false;
  pt = static_cast<uint8_t>(v);
  return true;
}

// Splits off the first space-separated word; runs of spaces count as one.
std::string_view NextWord(std::string_view& s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // Without a further space, find gives npos and min turns it into the rest of the string. Spaces
  // after the word are dropped too, so callers can take an empty `s` to mean that no word is left.
  // The word is a view into the caller's text, not a copy.
  const size_t end = std::min(s.find(' '), s.size());
  std::string_view word = s.substr(0, end);
  s.remove_prefix(end);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return word;
}

// "nack  pli " and "nack pli" are the same feedback.
std::string NormalizeWords(std::string_view s) {
  // The single-space form lets AddUnique recognise equal feedback by plain string comparison.
  std::string out;
  while (!s.empty()) {
    std::string_view w = NextWord(s);
    if (w.empty()) break;
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

// Serves both as the test for a direction attribute and as the check of an extmap direction. The
// match is case-sensitive.
std::optional<Direction> DirectionFromName(std::string_view s) {
  if (s == "sendrecv") return Direction::kSendRecv;
  if (s == "sendonly") return Direction::kSendOnly;
  if (s == "recvonly") return Direction::kRecvOnly;
  if (s == "inactive") return Direction::kInactive;
  return std::nullopt;
}

// Returns true only when the value was appended, which lets callers check a limit only when the
// list has grown.
bool AddUnique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) != list.end()) return false;
  list.push_back(std::move(value));
  return true;
}

// An empty string means the attribute has not been seen. That works because the values are checked
// to be non-empty before they are stored; the repeat checks and the fallback to session values
// rely on it.
struct Transport {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_hash;
  std::string fingerprint;
  std::string setup;
};

// Collects the a=ssrc lines that share one SSRC, since each line carries a single attribute of the
// source.
struct SsrcLine {
  uint32_t ssrc = 0;
  std::string msid_stream;
  std::string msid_track;
  bool has_msid = false;
};

// `present` tells a payload type that had an rtpmap line from an untouched table entry.
struct Rtpmap {
  std::string name;
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  bool present = false;
};

// What one m-section gathers before its codecs and SSRCs can be assembled.
struct SectionBuilder {
  OfferSection section;
  Transport transport;
  bool has_direction = false;
  bool has_msid = false;
  std::array<Rtpmap, 128> rtpmaps;
  std::array<std::optional<std::string>, 128> fmtps;
  std::array<std::vector<std::string>, 128> feedback;
  std::vector<std::string> wildcard_feedback;
  std::vector<SsrcLine> ssrc_lines;
  std::vector<uint32_t> repair_ssrcs;
};

// Good for one Parse call: the offer is moved out at the end, and neither the line number nor the
// session state is reset.
class OfferParser {
 public:
  Result<Offer> Parse(std::string_view sdp);

 private:
  Status ParseLine(char type, std::string_view value);
  Status ParseMediaLine(std::string_view value);
  Status ParseAttribute(std::string_view attr);
  Status ParseSessionAttribute(std::string_view name, std::string_view value, bool has_value);
  Status ParseSectionAttribute(std::string_view name, std::string_view value, bool has_value);
  Status ParseTransportAttribute(Transport& t, std::string_view name, std::string_view value);
  Status ParseRtpmap(std::string_view value);
  Status ParseFmtp(std::string_view value);
  Status ParseRtcpFb(std::string_view value);
  Status ParseExtmap(std::string_view value);
  Status ParseSsrc(std::string_view value);
  Status ParseSsrcGroup(std::string_view value);
  Status ParseMsid(std::string_view value);
  Status ParseBundle(std::string_view value);
  Status FinishSection();

  Error Fail(std::string_view what) const { return Bad(line_no_, what); }

  // Counts from 1 once reading starts. Errors that belong to no single line are reported with 0
  // instead.
  size_t line_no_ = 0;
  Offer offer_;
  Transport session_transport_;
  std::optional<Direction> session_direction_;
  bool has_bundle_ = false;
  // Empty until the first m= line. Its presence decides whether an attribute is read at session or
  // section level.
  std::optional<SectionBuilder> current_;
};

Result<Offer> OfferParser::Parse(std::string_view sdp) {
  // Checked before any scanning, so the work done for an oversized input does not depend on its
  // length.
  if (sdp.size() > kMaxSdpBytes) return Bad(0, "description too long");
  bool seen_version = false;
  while (!sdp.empty()) {
    ++line_no_;
    const size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    // A last line without a newline is accepted, and npos must not reach the nl + 1 sum, which
    // would wrap to 0 and leave the loop running on the same text forever.
    sdp.remove_prefix(nl == std::string_view::npos ? sdp.size() : nl + 1);
    // Accepts both CRLF and bare LF endings. A carriage return elsewhere in the line is caught by
    // the control character check.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxSdpLineBytes) return Fail("line too long");
    for (char c : line) {
      // Where char is signed, bytes from 0x80 up would be negative and compare below 0x20; the
      // cast lets UTF-8 text through.
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) return Fail("control character");
    }
    // The length test comes first so that line[1] exists. It also makes a blank line an error,
    // even at the end of the text.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return Fail("not a <type>=<value> line");
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (!seen_version) {
      // RFC 8866 §5: a description starts with v=0.
      if (type != 'v' || value != "0") return Fail("does not start with v=0");
      seen_version = true;
      continue;
    }
    if (auto st = ParseLine(type, value); !st) return st.error();
  }
  if (!seen_version) return Bad(0, "missing v=");
  // Nothing follows the last section to close it, so it is finished here; without this call it
  // would be missing from the offer.
  if (auto st = FinishSection(); !st) return st.error();
  // The explicit move is needed because a returned data member is not moved implicitly.
  return std::move(offer_);
}

Status OfferParser::ParseLine(char type, std::string_view value) {
  switch (type) {
    case 'v':
      return Fail("second v=");
    case 'm':
      return ParseMediaLine(value);
    case 'a':
      return ParseAttribute(value);
    // These types are accepted with whatever value they hold, and nothing from them is kept.
    case 'o':
    case 's':
    case 'i':
    case 'u':
    case 'e':
    case 'p':
    case 'c':
    case 'b':
    case 't':
    case 'r':
    case 'z':
    case 'k':
      return Ok();
    default:
      // RFC 8866 §5: a type letter we do not understand rejects the whole description.
      return Fail("unknown line type");
  }
}

// m=<media> <port>[/<number of ports>] <proto> <fmt> ...
Status OfferParser::ParseMediaLine(std::string_view value) {
  // Closes the previous section first, so that it is counted against the limit below and its
  // builder is free to be replaced.
  if (auto st = FinishSection(); !st) return st;
  if (offer_.sections.size() >= kMaxSections) return Fail("too many m-sections");
  current_.emplace();
  OfferSection& s = current_->section;
  // Each NextWord call consumes its word, so these three calls must stay in the order of the
  // fields on the line.
  const std::string_view media = NextWord(value);
  std::string_view port = NextWord(value);
  const std::string_view proto = NextWord(value);
  if (!IsToken(media) || port.empty() || !IsProtocol(proto)) return Fail("bad m= line");
  // The port count is checked and then dropped: "9/2" is stored as port 9.
  if (const size_t slash = port.find('/'); slash != std::string_view::npos) {
    uint64_t count = 0;
    if (!ParseNumber(port.substr(slash + 1), 65535, count)) return Fail("bad m= port count");
    port = port.substr(0, slash);
  }
  uint64_t port_number = 0;
  if (!ParseNumber(port, 65535, port_number)) return Fail("bad m= port");
  s.media = std::string(media);
  s.kind = media == "audio" ? MediaKind::kAudio : media == "video" ? MediaKind::kVideo : MediaKind::kOther;
  s.port = static_cast<uint16_t>(port_number);
  s.protocol = std::string(proto);
  // Decides whether formats are payload types. "UDP/TLS/RTP/SAVPF" matches, while "UDP/DTLS/SCTP"
  // does not and its formats stay plain tokens.
  const bool rtp = proto.find("RTP/") != std::string_view::npos;
  std::array<bool, 128> seen{};
  while (!value.empty()) {
    const std::string_view fmt = NextWord(value);
    if (!IsToken(fmt)) return Fail("bad m= format");
    if (s.formats.size() >= kMaxCodecsPerSection) return Fail("too many formats");
    if (rtp) {
      uint8_t pt = 0;
      if (!ParsePayloadType(fmt, pt)) return Fail("bad m= payload type");
      // FinishSection moves each payload type's data into its codec, so a repeated type would find
      // its name and parameters already gone.
      if (seen[pt]) return Fail("repeated m= payload type");
      seen[pt] = true;
    }
    s.formats.emplace_back(fmt);
  }
  if (s.formats.empty()) return Fail("m= line without formats");
  return Ok();
}

Status OfferParser::ParseAttribute(std::string_view attr) {
  // Only the first colon separates name from value; later ones, as in a fingerprint, stay in the
  // value.
  const size_t colon = attr.find(':');
  const bool has_value = colon != std::string_view::npos;
  const std::string_view name = attr.substr(0, colon);
  const std::string_view value = has_value ? attr.substr(colon + 1) : std::string_view();
  if (!IsToken(name)) return Fail("bad attribute name");
  // Once an m= line has been read there is no way back to session level, so every later attribute
  // belongs to a section.
  if (current_) return ParseSectionAttribute(name, value, has_value);
  return ParseSessionAttribute(name, value, has_value);
}

// Shared by both levels, with `t` being either the session's or the section's values. A repeat is
// therefore an error only within one level, and a section may override the session. Names other
// than the four handled here are ignored without an error.
Status OfferParser::ParseTransportAttribute(Transport& t, std::string_view name, std::string_view value) {
  value = Trim(value);
  if (name == "ice-ufrag") {
    if (!t.ice_ufrag.empty()) return Fail("repeated ice-ufrag");
    if (!IsIceString(value, 4, 256)) return Fail("bad ice-ufrag");
    t.ice_ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    if (!t.ice_pwd.empty()) return Fail("repeated ice-pwd");
    if (!IsIceString(value, 22, 256)) return Fail("bad ice-pwd");
    t.ice_pwd = std::string(value);
  } else if (name == "fingerprint") {
    // Takes the hash name off the front, leaving only the hex pairs in `value`.
    const std::string_view hash = NextWord(value);
    if (!IsToken(hash) || !IsFingerprint(value)) return Fail("bad fingerprint");
    // Several fingerprints may be offered (RFC 8122 §5); the first one counts,
    // unless a later one is the sha-256 every DTLS stack supports.
    std::string lower = ToLower(hash);
    // Offered as sha-1, sha-256, sha-512, the sha-256 entry wins: it replaces sha-1 and is not
    // replaced afterwards. Entries that lose must still be well formed.
    if (t.fingerprint.empty() || (t.fingerprint_hash != "sha-256" && lower == "sha-256")) {
      t.fingerprint_hash = std::move(lower);
      t.fingerprint = std::string(value);
    }
  } else if (name == "setup") {
    if (!t.setup.empty()) return Fail("repeated setup");
    // RFC 4145 §4.
    if (value != "actpass" && value != "active" && value != "passive" && value != "holdconn") return Fail("bad setup");
    t.setup = std::string(value);
  }
  return Ok();
}

Status OfferParser::ParseSessionAttribute(std::string_view name, std::string_view value, bool has_value) {
  static constexpr std::string_view kSectionOnly[] = {"mid",  "rtpmap",     "fmtp", "rtcp-fb",  "ssrc",
                                                      "msid", "ssrc-group", "rtcp", "rtcp-mux", "rtcp-rsize"};
  // These attributes describe a single section, so before the first m= line there is nothing they
  // could apply to.
  if (std::find(std::begin(kSectionOnly), std::end(kSectionOnly), name) != std::end(kSectionOnly)) {
    return Fail("media attribute at session level");
  }
  if (auto d = DirectionFromName(name)) {
    if (has_value) return Fail("direction with a value");
    // A later session direction replaces an earlier one, whereas a section may state its direction
    // only once.
    session_direction_ = *d;
    return Ok();
  }
  if (name == "group") {
    std::string_view rest = value;
    // Other grouping semantics are skipped. After BUNDLE is taken off, `rest` holds only the mids.
    if (NextWord(rest) == "BUNDLE") return ParseBundle(rest);
    return Ok();
  }
  if (name == "ice-ufrag" || name == "ice-pwd" || name == "fingerprint" || name == "setup") {
    if (!has_value) return Fail("attribute without value");
    return ParseTransportAttribute(session_transport_, name, value);
  }
  return Ok();
}

Status OfferParser::ParseBundle(std::string_view mids) {
  // One connection per peer: a second BUNDLE group cannot be honoured.
  if (has_bundle_) return Fail("second BUNDLE group");
  has_bundle_ = true;
  while (!mids.empty()) {
    const std::string_view mid = NextWord(mids);
    if (!IsToken(mid)) return Fail("bad BUNDLE mid");
    // A group needs no more mids than there can be sections, hence the shared limit. The sections
    // come later in the text, so the mids cannot be matched to them here.
    if (offer_.bundle.size() >= kMaxSections) return Fail("too many BUNDLE mids");
    if (std::find(offer_.bundle.begin(), offer_.bundle.end(), mid) != offer_.bundle.end()) {
      return Fail("repeated BUNDLE mid");
    }
    offer_.bundle.emplace_back(mid);
  }
  return Ok();
}

Status OfferParser::ParseSectionAttribute(std::string_view name, std::string_view value, bool has_value) {
  SectionBuilder& b = *current_;
  OfferSection& s = b.section;
  if (auto d = DirectionFromName(name)) {
    if (has_value) return Fail("direction with a value");
    // A separate flag is needed because the direction field already holds a value before any
    // attribute is read.
    if (b.has_direction) return Fail("repeated direction");
    b.has_direction = true;
    s.direction = *d;
    return Ok();
  }
  if (name == "rtcp-mux" || name == "rtcp-rsize") {
    if (has_value) return Fail("flag attribute with a value");
    (name == "rtcp-mux" ? s.rtcp_mux : s.rtcp_rsize) = true;
    return Ok();
  }
  static constexpr std::string_view kValued[] = {"mid",  "rtpmap",     "fmtp",      "rtcp-fb", "extmap",      "ssrc",
                                                 "msid", "ssrc-group", "ice-ufrag", "ice-pwd", "fingerprint", "setup"};
  // Unknown attributes leave here, before the value check, so they are accepted with or without a
  // value.
  if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) return Ok();
  if (!has_value || Trim(value).empty()) return Fail("attribute without value");
  if (name == "mid") {
    value = Trim(value);
    if (!s.mid.empty()) return Fail("repeated mid");
    if (!IsToken(value)) return Fail("bad mid");
    // Compares with finished sections only, as the current one is not in the list yet. Sections
    // without a mid cannot match, since `value` is not empty.
    for (const OfferSection& other : offer_.sections) {
      if (other.mid == value) return Fail("repeated mid");
    }
    s.mid = std::string(value);
    return Ok();
  }
  if (name == "rtpmap") return ParseRtpmap(value);
  if (name == "fmtp") return ParseFmtp(value);
  if (name == "rtcp-fb") return ParseRtcpFb(value);
  if (name == "extmap") return ParseExtmap(value);
  if (name == "ssrc") return ParseSsrc(value);
  if (name == "ssrc-group") return ParseSsrcGroup(value);
  if (name == "msid") return ParseMsid(value);
  // Only the four transport names are left at this point. A name added to kValued needs its own
  // branch above, or it would end here and be silently ignored.
  return ParseTransportAttribute(b.transport, name, value);
}

// a=rtpmap:<payload type> <encoding name>/<clock rate>[/<encoding parameters>] (RFC 8866 §6.6)
Status OfferParser::ParseRtpmap(std::string_view value) {
  SectionBuilder& b = *current_;
  uint8_t pt = 0;
  if (!ParsePayloadType(NextWord(value), pt)) return Fail("bad rtpmap payload type");
  const std::string_view encoding = NextWord(value);
  // NextWord has already dropped trailing spaces, so only a third word makes this fail.
  if (!value.empty()) return Fail("bad rtpmap");
  const size_t slash = encoding.find('/');
  if (slash == std::string_view::npos) return Fail("rtpmap without clock rate");
  const std::string_view name = encoding.substr(0, slash);
  std::string_view rest = encoding.substr(slash + 1);
  const size_t slash2 = rest.find('/');
  const std::string_view clock = rest.substr(0, slash2);
  uint64_t clock_rate = 0;
  // Audio without a channel count means one channel; for other kinds 0 stands for not applicable.
  uint64_t channels = b.section.kind == MediaKind::kAudio ? 1 : 0;
  if (!IsToken(name) || !ParseNumber(clock, UINT32_MAX, clock_rate) || clock_rate == 0) return Fail("bad rtpmap");
  if (slash2 != std::string_view::npos) {
    if (!ParseNumber(rest.substr(slash2 + 1), UINT16_MAX, channels) || channels == 0) {
      return Fail("bad rtpmap channels");
    }
    // A third field on a video codec must still be a valid number, but it is not kept as a channel
    // count.
    if (b.section.kind == MediaKind::kVideo) channels = 0;
  }
  Rtpmap& map = b.rtpmaps[pt];
  if (map.present) return Fail("repeated rtpmap");
  map = Rtpmap{std::string(name), static_cast<uint32_t>(clock_rate), static_cast<uint16_t>(channels), true};
  return Ok();
}

// a=fmtp:<format> <format specific parameters>
Status OfferParser::ParseFmtp(std::string_view value) {
  SectionBuilder& b = *current_;
  const std::string_view format = NextWord(value);
  // Only the ends are trimmed; the spacing inside the parameters is kept as offered.
  value = Trim(value);
  if (format.empty() || value.empty()) return Fail("bad fmtp");
  // Only RTP formats carry codecs; the fmtp of other formats is not ours to read.
  if (b.section.protocol.find("RTP/") == std::string::npos) return Ok();
  // Reached only for RTP sections. Elsewhere the format may be a word such as
  // "webrtc-datachannel", which would fail as a number.
  uint8_t pt = 0;
  if (!ParsePayloadType(format, pt)) return Fail("bad fmtp payload type");
  if (b.fmtps[pt]) return Fail("repeated fmtp");
  b.fmtps[pt] = std::string(value);
  return Ok();
}

// a=rtcp-fb:<payload type or *> <feedback> (RFC 4585 §4.2)
Status OfferParser::ParseRtcpFb(std::string_view value) {
  SectionBuilder& b = *current_;
  const std::string_view format = NextWord(value);
  std::string feedback = NormalizeWords(value);
  if (feedback.empty()) return Fail("bad rtcp-fb");
  // Feedback for "*" goes to a list of its own, because the codecs it covers may not be known yet.
  std::vector<std::string>* list = &b.wildcard_feedback;
  if (format != "*") {
    uint8_t pt = 0;
    if (!ParsePayloadType(format, pt)) return Fail("bad rtcp-fb payload type");
    list = &b.feedback[pt];
  }
  // Repeated feedback is dropped and does not count towards the limit. The size is tested after
  // the append, so a list may hold exactly the limit.
  if (AddUnique(*list, std::move(feedback)) && list->size() > kMaxFeedbackPerCodec) return Fail("too many rtcp-fb");
  return Ok();
}

// a=extmap:<id>[/<direction>] <URI> [<extension attributes>] (RFC 8285 §8)
Status OfferParser::ParseExtmap(std::string_view value) {
  OfferSection& s = current_->section;
  std::string_view id_part = NextWord(value);
  const std::string_view uri = NextWord(value);
  // In "3/sendonly" the direction must be a valid name but is not stored, leaving id 3. Anything
  // after the URI is ignored.
  if (const size_t slash = id_part.find('/'); slash != std::string_view::npos) {
    if (!DirectionFromName(id_part.substr(slash + 1))) return Fail("bad extmap direction");
    id_part = id_part.substr(0, slash);
  }
  uint64_t id = 0;
  // Allows 1 to 255, which fits the uint8_t it is stored in; 0 is refused.
  if (!ParseNumber(id_part, 255, id) || id == 0) return Fail("bad extmap id");
  if (uri.empty()) return Fail("extmap without uri");
  for (const Extension& e : s.extensions) {
    if (e.id == id) return Fail("repeated extmap id");
  }
  if (s.extensions.size() >= kMaxExtensionsPerSection) return Fail("too many extmaps");
  s.extensions.push_back(Extension{static_cast<uint8_t>(id), std::string(uri)});
  return Ok();
}

// a=ssrc:<ssrc-id> <attribute>[:<value>] (RFC 5576 §4.1)
Status OfferParser::ParseSsrc(std::string_view value) {
  SectionBuilder& b = *current_;
  uint64_t id = 0;
  if (!ParseNumber(NextWord(value), UINT32_MAX, id)) return Fail("bad ssrc");
  // An SSRC is recorded whatever its attribute is, but the line must have one.
  if (value.empty()) return Fail("ssrc without attribute");
  const auto it = std::find_if(b.ssrc_lines.begin(), b.ssrc_lines.end(),
                               [&](const SsrcLine& l) { return l.ssrc == static_cast<uint32_t>(id); });
  SsrcLine* line = nullptr;
  if (it != b.ssrc_lines.end()) {
    line = &*it;
  } else {
    if (b.ssrc_lines.size() >= kMaxSsrcsPerSection) return Fail("too many ssrcs");
    // The pointer stays valid because nothing more is added to the vector during this call.
    line = &b.ssrc_lines.emplace_back();
    line->ssrc = static_cast<uint32_t>(id);
  }
  constexpr std::string_view kMsid = "msid:";
  // Only the first msid of an SSRC is read. Other attributes, such as cname, are accepted and
  // dropped.
  if (value.substr(0, kMsid.size()) == kMsid && !line->has_msid) {
    std::string_view rest = value.substr(kMsid.size());
    const std::string_view stream = NextWord(rest);
    const std::string_view track = NextWord(rest);
    if (!IsToken(stream) || (!track.empty() && !IsToken(track))) return Fail("bad ssrc msid");
    line->msid_stream = std::string(stream);
    line->msid_track = std::string(track);
    line->has_msid = true;
  }
  return Ok();
}

// a=ssrc-group:<semantics> <ssrc-id> ... (RFC 5576 §4.2)
Status OfferParser::ParseSsrcGroup(std::string_view value) {
  SectionBuilder& b = *current_;
  const std::string_view semantics = NextWord(value);
  if (!IsToken(semantics)) return Fail("bad ssrc-group");
  std::vector<uint32_t> ids;
  while (!value.empty()) {
    uint64_t id = 0;
    if (!ParseNumber(NextWord(value), UINT32_MAX, id)) return Fail("bad ssrc-group ssrc");
    // The limit applies to every kind of group, also those whose SSRCs are thrown away below.
    if (ids.size() >= kMaxSsrcsPerSection) return Fail("too many ssrcs in ssrc-group");
    ids.push_back(static_cast<uint32_t>(id));
  }
  if (ids.empty()) return Fail("empty ssrc-group");
  // RFC 4588 §8.8: FID pairs a media SSRC with its retransmission SSRC.
  if (semantics == "FID") {
    if (ids.size() != 2) return Fail("FID group not of two ssrcs");
    if (b.repair_ssrcs.size() >= kMaxSsrcsPerSection) return Fail("too many FID groups");
    // Only the second SSRC is noted. FinishSection does the filtering, so the group may stand
    // before or after the ssrc lines it refers to.
    b.repair_ssrcs.push_back(ids[1]);
  }
  return Ok();
}

// a=msid:<stream id> [<track id>] (RFC 8830 §2)
Status OfferParser::ParseMsid(std::string_view value) {
  SectionBuilder& b = *current_;
  const std::string_view stream = NextWord(value);
  const std::string_view track = NextWord(value);
  // The track may be missing, but a third word is an error. Later msid lines go through this check
  // too, even though only the first is stored.
  if (!IsToken(stream) || !value.empty() || (!track.empty() && !IsToken(track))) return Fail("bad msid");
  // A track may be in several streams; the first one names it.
  if (b.has_msid) return Ok();
  b.has_msid = true;
  b.section.msid_stream = std::string(stream);
  b.section.msid_track = std::string(track);
  return Ok();
}

Status OfferParser::FinishSection() {
  // Makes the call harmless before the first m= line and for an offer without sections.
  if (!current_) return Ok();
  SectionBuilder& b = *current_;
  OfferSection& s = b.section;
  // The session direction applies only when the section gave none; with neither, the field keeps
  // its default.
  if (!b.has_direction && session_direction_) s.direction = *session_direction_;
  const bool rtp = s.protocol.find("RTP/") != std::string::npos;
  if (rtp) {
    // Follows the m= line, so codecs come out in the order the offer lists them, not in rtpmap
    // order.
    for (const std::string& format : s.formats) {
      uint8_t pt = 0;
      ParsePayloadType(format, pt);  // checked on the m= line
      Rtpmap& map = b.rtpmaps[pt];
      // A payload type without an rtpmap line yields no codec, though it stays in `formats`.
      if (!map.present) continue;
      Codec c;
      c.payload_type = pt;
      c.name = std::move(map.name);
      c.clock_rate = map.clock_rate;
      c.channels = map.channels;
      if (b.fmtps[pt]) c.fmtp = std::move(*b.fmtps[pt]);
      c.feedback = std::move(b.feedback[pt]);
      for (const std::string& fb : b.wildcard_feedback) AddUnique(c.feedback, fb);
      // The codec's own list and the wildcard list were each limited separately, so their union
      // can still exceed the limit.
      if (c.feedback.size() > kMaxFeedbackPerCodec) return Fail("too many rtcp-fb");
      s.codecs.push_back(std::move(c));
    }
  }
  for (const SsrcLine& l : b.ssrc_lines) {
    // With ssrc lines for 1 and 2 and "FID 1 2", only 1 is kept as a media SSRC.
    if (std::find(b.repair_ssrcs.begin(), b.repair_ssrcs.end(), l.ssrc) == b.repair_ssrcs.end()) {
      s.ssrcs.push_back(l.ssrc);
    }
  }
  // Without a=msid (Plan B style offers), the msid rides on the media SSRC's lines.
  if (!b.has_msid) {
    for (const SsrcLine& l : b.ssrc_lines) {
      // Skips retransmission SSRCs by looking only at those kept above, and takes the first msid
      // found in line order.
      if (!l.has_msid || std::find(s.ssrcs.begin(), s.ssrcs.end(), l.ssrc) == s.ssrcs.end()) continue;
      s.msid_stream = l.msid_stream;
      s.msid_track = l.msid_track;
      break;
    }
  }
  const Transport& t = b.transport;
  const Transport& st = session_transport_;
  s.ice_ufrag = !t.ice_ufrag.empty() ? t.ice_ufrag : st.ice_ufrag;
  s.ice_pwd = !t.ice_pwd.empty() ? t.ice_pwd : st.ice_pwd;
  // Hash name and digest are taken from the same level as a pair; mixing them could put a digest
  // under the wrong hash name.
  if (!t.fingerprint.empty()) {
    s.fingerprint_hash = t.fingerprint_hash;
    s.fingerprint = t.fingerprint;
  } else {
    s.fingerprint_hash = st.fingerprint_hash;
    s.fingerprint = st.fingerprint;
  }
  s.setup = !t.setup.empty() ? t.setup : st.setup;
  // `s` refers into current_, so neither it nor `b` may be used once current_ is reset.
  offer_.sections.push_back(std::move(s));
  current_.reset();
  return Ok();
}

}  // namespace

std::string_view DirectionName(Direction d) {
  switch (d) {
    case Direction::kSendRecv:
      return "sendrecv";
    case Direction::kSendOnly:
      return "sendonly";
    case Direction::kRecvOnly:
      return "recvonly";
    case Direction::kInactive:
      return "inactive";
  }
  // Reached only if the value is none of the enumerators, for instance after a cast from an
  // integer.
  return "inactive";
}

// Switches a direction to the other side's view: what one peer only sends, the other only
// receives. The two symmetric directions come back unchanged.
Direction Reverse(Direction d) {
  switch (d) {
    case Direction::kSendOnly:
      return Direction::kRecvOnly;
    case Direction::kRecvOnly:
      return Direction::kSendOnly;
    default:
      return d;
  }
}

// Uses a fresh parser for each call, so no state carries over from one offer to the next.
Result<Offer> ParseOffer(std::string_view sdp) { return OfferParser().Parse(sdp); }

}  // namespace kestrune::webrtc
