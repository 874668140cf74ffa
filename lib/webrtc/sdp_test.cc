/*
 * Checks the three steps from a browser's offer to our answer: ParseOffer turns text into an
 * Offer, Negotiate decides per section, WriteAnswer writes the reply. Input is either a recorded
 * offer read from the test data directory or text joined from lines, often a valid base with one
 * spot replaced, so that a failure can be put down to that one change. The suites follow the same
 * order, and the later ones run the earlier steps first to get their input. The tests share no
 * state beyond constants and the helpers at the top.
 */
#include "lib/webrtc/sdp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kestrune::webrtc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Opened as binary so that CRLF line ends arrive untouched on every platform. A file that cannot
// be opened gives an empty string, not an error.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_SDP_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last line gets its CRLF too, so a test can append a further complete line with a plain +.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Changes the first occurrence only. A missing `from` fails the test, since the case would
// otherwise run on the unchanged text and prove nothing.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Keeps order and duplicates, so comparing the result checks the codec order as well as the
// choice.
std::vector<uint8_t> PayloadTypes(const std::vector<Codec>& codecs) {
  std::vector<uint8_t> out;
  for (const auto& c : codecs) out.push_back(c.payload_type);
  return out;
}

// The pointer goes into `codecs` and is null when no entry matches; callers must keep the vector
// alive and check for null first.
const Codec* FindCodec(const std::vector<Codec>& codecs, uint8_t pt) {
  for (const auto& c : codecs) {
    if (c.payload_type == pt) return &c;
  }
  return nullptr;
}

// Returns 0 when there is none, which cannot be mistaken for an id because extension ids start at
// 1.
uint8_t MidExtensionId(const OfferSection& s) {
  for (const auto& e : s.extensions) {
    if (e.uri == kMidExtensionUri) return e.id;
  }
  return 0;
}

// Chromium 156's offer for getUserMedia audio+video, a recvonly audio and
// video transceiver each and a data channel.
constexpr std::string_view kStream = "16b2164f-465a-482d-9f27-e8ce3ca33aa8";
constexpr std::string_view kFingerprint =
    "1C:46:70:4A:48:C2:66:6F:C7:1C:ED:83:D8:F8:A9:84:6B:75:1B:4A:29:32:DB:24:10:E5:E8:F1:3D:52:06:43";

// Reads the full recorded offer and compares the fields with values known from it: first what the
// sections have in common, then codecs, then SSRCs and stream names, and finally the same text
// with other line ends.
TEST(SdpParse, ChromiumOffer) {
  const std::string text = ReadTestdata("chromium_offer_full.sdp");
  // Separates a missing test data file from a parser fault, as both would otherwise show up as a
  // failed parse.
  ASSERT_FALSE(text.empty());
  auto offer = ParseOffer(text);
  ASSERT_TRUE(offer) << offer.error().Text();
  EXPECT_THAT(offer->bundle, ElementsAre("0", "1", "2", "3", "4"));
  ASSERT_EQ(offer->sections.size(), 5u);

  const auto& s = offer->sections;
  EXPECT_EQ(s[0].kind, MediaKind::kAudio);
  EXPECT_EQ(s[1].kind, MediaKind::kVideo);
  EXPECT_EQ(s[4].kind, MediaKind::kOther);
  EXPECT_EQ(s[4].media, "application");
  EXPECT_EQ(s[4].protocol, "UDP/DTLS/SCTP");
  EXPECT_THAT(s[4].formats, ElementsAre("webrtc-datachannel"));
  EXPECT_THAT(s[4].codecs, IsEmpty());
  EXPECT_FALSE(s[4].rtcp_mux);
  // Indexed by section: two that send and receive, two that only receive, and the data channel,
  // which is expected to read as sendrecv.
  const Direction directions[] = {Direction::kSendRecv, Direction::kSendRecv, Direction::kRecvOnly,
                                  Direction::kRecvOnly, Direction::kSendRecv};
  for (size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    // In this offer the mids are simply the section numbers, "0" to "4".
    EXPECT_EQ(s[i].mid, std::to_string(i));
    EXPECT_EQ(s[i].port, 9);
    EXPECT_EQ(s[i].direction, directions[i]);
    EXPECT_EQ(s[i].ice_ufrag, "Vi1L");
    EXPECT_EQ(s[i].ice_pwd, "iI4jPz4m6I1VLGL5GRlwbgBo");
    EXPECT_EQ(s[i].fingerprint_hash, "sha-256");
    EXPECT_EQ(s[i].fingerprint, kFingerprint);
    EXPECT_EQ(s[i].setup, "actpass");
    // Only the first four sections carry RTP; the data channel has no rtcp-mux, header extensions
    // or codecs to compare.
    if (i < 4) {
      EXPECT_EQ(s[i].protocol, "UDP/TLS/RTP/SAVPF");
      EXPECT_TRUE(s[i].rtcp_mux);
      EXPECT_TRUE(s[i].rtcp_rsize);
      EXPECT_EQ(MidExtensionId(s[i]), 4);
      // Codecs come only from formats with an rtpmap, so equal sizes show that none was lost in an
      // offer that maps every format.
      EXPECT_EQ(s[i].codecs.size(), s[i].formats.size());
    }
  }

  EXPECT_THAT(PayloadTypes(s[0].codecs), ElementsAre(111, 63, 9, 0, 8, 13, 110, 126));
  EXPECT_EQ(s[0].codecs[0], (Codec{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {"transport-cc"}}));
  // The channel count is 1 here because an audio rtpmap without a count stands for one channel;
  // the video codec below has 0.
  EXPECT_EQ(s[0].codecs[2], (Codec{9, "G722", 8000, 1, "", {}}));
  EXPECT_EQ(s[0].codecs[6], (Codec{110, "telephone-event", 48000, 1, "", {}}));
  EXPECT_EQ(s[1].codecs.size(), 23u);
  EXPECT_EQ(s[1].codecs[0],
            (Codec{96, "VP8", 90000, 0, "", {"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}}));
  // Asserted, not just expected, because the next line dereferences the pointer.
  ASSERT_NE(FindCodec(s[1].codecs, 104), nullptr);
  EXPECT_EQ(FindCodec(s[1].codecs, 104)->fmtp,
            "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f");
  ASSERT_NE(FindCodec(s[1].codecs, 97), nullptr);
  EXPECT_EQ(FindCodec(s[1].codecs, 97)->fmtp, "apt=96");
  EXPECT_EQ(s[1].extensions.front(), (Extension{14, "urn:ietf:params:rtp-hdrext:toffset"}));
  EXPECT_EQ(s[1].extensions.size(), 11u);

  // The video section's RTX SSRC (second of the FID group) is not a media SSRC.
  EXPECT_THAT(s[0].ssrcs, ElementsAre(1845372095u));
  // The FID group pairs the media SSRC with its repair SSRC; only the first of the two may remain.
  EXPECT_THAT(s[1].ssrcs, ElementsAre(2820299872u));
  EXPECT_THAT(s[2].ssrcs, IsEmpty());
  EXPECT_EQ(s[0].msid_stream, kStream);
  EXPECT_EQ(s[0].msid_track, "52b2f792-98ce-4ec8-8bc1-1077b4af3b9e");
  EXPECT_EQ(s[1].msid_stream, kStream);
  EXPECT_EQ(s[1].msid_track, "5b34226f-b06c-49e4-b5a0-182a4bda77f2");
  // A section that only receives announces no track, so its stream name stays empty.
  EXPECT_EQ(s[3].msid_stream, "");

  // The same description with bare LF line ends reads the same.
  std::string lf;
  // Dropping every CR turns each CRLF into a bare LF and leaves the rest of the text as it was.
  for (char c : text) {
    if (c != '\r') lf.push_back(c);
  }
  auto offer_lf = ParseOffer(lf);
  ASSERT_TRUE(offer_lf) << offer_lf.error().Text();
  // The defaulted operator== compares every field of every section, so one differing value
  // anywhere fails this.
  EXPECT_TRUE(*offer_lf == *offer);
}

// The smaller recorded offer: one audio and one video section, each with one media SSRC, both
// filed under the same stream.
TEST(SdpParse, ChromiumAudioVideoOffer) {
  auto offer = ParseOffer(ReadTestdata("chromium_offer_av.sdp"));
  ASSERT_TRUE(offer) << offer.error().Text();
  EXPECT_THAT(offer->bundle, ElementsAre("0", "1"));
  ASSERT_EQ(offer->sections.size(), 2u);
  EXPECT_EQ(offer->sections[0].ssrcs.size(), 1u);
  EXPECT_EQ(offer->sections[1].ssrcs.size(), 1u);
  EXPECT_EQ(offer->sections[0].msid_stream, offer->sections[1].msid_stream);
  EXPECT_FALSE(offer->sections[0].msid_stream.empty());
}

// What other offerers write: transport attributes at session level (an
// upper-case hash name), a direction on an extmap id, "*" feedback, msid only
// on a=ssrc lines, simulcast and FID groups.
TEST(SdpParse, SessionLevelTransportWildcardFeedbackAndSsrcMsid) {
  // The order of the lines matters. The msid of repair SSRC 11 comes before that of 10, so a
  // parser that took the first msid it met would report "rtxstream". The "*" feedback stands
  // between two lines for 96 and repeats one of them, and its extra spaces must not end up in the
  // value.
  auto offer = ParseOffer(Join({
      "v=0",
      "o=- 1 2 IN IP4 127.0.0.1",
      "s=-",
      "t=0 0",
      "a=ice-ufrag:sess",
      "a=ice-pwd:sessionpasswordsession1",
      "a=fingerprint:SHA-256 AB:CD:EF",
      "a=setup:active",
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97",
      "a=mid:v",
      "a=ice-ufrag:mine",
      "a=extmap:3/sendonly urn:ietf:params:rtp-hdrext:sdes:mid",
      "a=rtpmap:96 VP8/90000",
      "a=rtpmap:97 rtx/90000",
      "a=rtcp-fb:96 nack",
      "a=rtcp-fb:*   nack  pli",
      "a=rtcp-fb:96 nack pli",
      "a=ssrc-group:SIM 10 20",
      "a=ssrc-group:FID 10 11",
      "a=ssrc-group:FID 20 21",
      "a=ssrc:10 cname:x",
      "a=ssrc:11 cname:x",
      "a=ssrc:20 cname:x",
      "a=ssrc:21 cname:x",
      "a=ssrc:11 msid:rtxstream rtxtrack",
      "a=ssrc:10 msid:stream track",
      "a=ssrc:20 msid:other othertrack",
  }));
  ASSERT_TRUE(offer) << offer.error().Text();
  ASSERT_EQ(offer->sections.size(), 1u);
  const OfferSection& s = offer->sections[0];
  // The fallback works per attribute: the section has its own ufrag, which wins, but no password,
  // so that one still comes from the session level.
  EXPECT_EQ(s.ice_ufrag, "mine");
  EXPECT_EQ(s.ice_pwd, "sessionpasswordsession1");
  // The offer writes "SHA-256"; the hash name is lowered, while the fingerprint itself stays as
  // written.
  EXPECT_EQ(s.fingerprint_hash, "sha-256");
  EXPECT_EQ(s.fingerprint, "AB:CD:EF");
  EXPECT_EQ(s.setup, "active");
  // The "/sendonly" after the id is accepted and dropped, leaving id 3.
  EXPECT_THAT(s.extensions, ElementsAre(Extension{3, std::string(kMidExtensionUri)}));
  ASSERT_EQ(s.codecs.size(), 2u);
  // Payload type 96 gets "nack pli" from both the "*" line and its own but lists it once; 97 has
  // only the "*" value.
  EXPECT_THAT(s.codecs[0].feedback, ElementsAre("nack", "nack pli"));
  EXPECT_THAT(s.codecs[1].feedback, ElementsAre("nack pli"));
  // SSRCs 11 and 21 are the second members of the FID groups and drop out. The SIM group removes
  // nothing, so both simulcast layers stay.
  EXPECT_THAT(s.ssrcs, ElementsAre(10u, 20u));
  EXPECT_EQ(s.msid_stream, "stream");
  EXPECT_EQ(s.msid_track, "track");
  // No direction attribute was given at either level, and sendrecv is the default.
  EXPECT_EQ(s.direction, Direction::kSendRecv);
  EXPECT_THAT(offer->bundle, IsEmpty());
}

// Runs the recorded offer through both steps and checks what is kept of each section. Sections 0
// and 1 send and receive, 2 and 3 only receive, and 4 is the data channel.
TEST(SdpNegotiate, ChromiumOffer) {
  auto offer = ParseOffer(ReadTestdata("chromium_offer_full.sdp"));
  ASSERT_TRUE(offer);
  auto n = Negotiate(*offer);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_EQ(n->size(), 5u);
  const auto& a = *n;
  EXPECT_FALSE(a[0].rejected);
  EXPECT_EQ(a[0].direction, Direction::kSendRecv);
  EXPECT_EQ(a[0].mid_extension_id, 4);
  // red, CN and telephone-event go; opus keeps its fmtp but not transport-cc.
  EXPECT_THAT(PayloadTypes(a[0].codecs), ElementsAre(111, 9, 0, 8));
  EXPECT_EQ(a[0].codecs[0], (Codec{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {}}));
  EXPECT_THAT(a[0].remote_ssrcs, ElementsAre(1845372095u));
  EXPECT_EQ(a[0].remote_track_id, "52b2f792-98ce-4ec8-8bc1-1077b4af3b9e");

  // rtx, red and ulpfec go, and the H264 profiles in packetization mode 0.
  EXPECT_FALSE(a[1].rejected);
  EXPECT_THAT(PayloadTypes(a[1].codecs), ElementsAre(96, 102, 108, 116, 45, 98, 100));
  // The order is that of the offer, where "ccm fir" comes before "nack pli", not the order in
  // which Negotiate compares them.
  for (const auto& c : a[1].codecs) EXPECT_THAT(c.feedback, ElementsAre("ccm fir", "nack pli")) << c.name;
  EXPECT_THAT(a[1].remote_ssrcs, ElementsAre(2820299872u));

  // The offerer only receives here, so we only send, and there is nothing to expect from its side:
  // no SSRCs and no track.
  for (size_t i : {2, 3}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(a[i].rejected);
    EXPECT_EQ(a[i].direction, Direction::kSendOnly);
    EXPECT_THAT(a[i].remote_ssrcs, IsEmpty());
    EXPECT_EQ(a[i].remote_track_id, "");
  }
  // This list runs in another order than that of section 1, because each section keeps the order
  // of its own m= line.
  EXPECT_THAT(PayloadTypes(a[3].codecs), ElementsAre(96, 98, 100, 35, 37, 102, 108, 116, 41, 45, 47));
  EXPECT_TRUE(a[4].rejected);
  // The refused section still has its mid and kind, as they are copied before any check.
  EXPECT_EQ(a[4].mid, "4");
  EXPECT_EQ(a[4].kind, MediaKind::kOther);
}

// An audio section that is always accepted, then the section under test.
std::string OfferWithVideo(const std::vector<std::string>& video, const std::string& bundle = "a=group:BUNDLE a v") {
  // The transport attributes stand at session level, so both sections inherit the same ones and
  // agree. A test makes them differ by giving the second section its own a= line. `bundle` is a
  // whole line, so passing an unknown attribute removes the group.
  std::vector<std::string> lines = {
      "v=0",
      "o=- 1 2 IN IP4 127.0.0.1",
      "s=-",
      "t=0 0",
      bundle,
      "a=ice-ufrag:ufra",
      "a=ice-pwd:abcdefghijklmnopqrstuvwx",
      "a=fingerprint:sha-256 AB:CD",
      "a=setup:actpass",
      "m=audio 9 UDP/TLS/RTP/SAVPF 111",
      "a=mid:a",
      "a=sendrecv",
      "a=rtcp-mux",
      "a=rtpmap:111 opus/48000/2",
  };
  // Added last, so text that a test appends to the result belongs to the section under test.
  lines.insert(lines.end(), video.begin(), video.end());
  return Join(lines);
}

// Each case swaps in one second section and says which payload types survive. The first section is
// valid in every case, so Negotiate as a whole succeeds even when the second is refused.
TEST(SdpNegotiate, SectionTable) {
  const std::string vp8 = "a=rtpmap:96 VP8/90000";
  struct Case {
    const char* name;
    std::vector<std::string> video;
    std::vector<uint8_t> accepted_pts;  // empty: rejected
    Direction direction = Direction::kSendRecv;
    std::string bundle = "a=group:BUNDLE a v";
  };
  // The refusals cover each condition in turn: kind, port, protocol, BUNDLE membership, mid,
  // rtcp-mux and codecs. In "outside BUNDLE" the group names v while the section is w. In "static
  // types without rtpmap" the numbers 0 and 8 are on the m= line, but without an rtpmap they never
  // become codecs, so nothing is left to forward. In "mono opus" the missing count means one
  // channel, where two are required. In "H264 without fmtp" the packetization mode is absent,
  // which is not taken as 1.
  const Case cases[] = {
      {"vp8", {"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:v", "a=rtcp-mux", vp8}, {96}},
      {"codec name case", {"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:v", "a=rtcp-mux", "a=rtpmap:96 vp8/90000"}, {96}},
      {"sendonly mirrored",
       {"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:v", "a=sendonly", "a=rtcp-mux", vp8},
       {96},
       Direction::kRecvOnly},
      {"recvonly mirrored",
       {"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:v", "a=recvonly", "a=rtcp-mux", vp8},
       {96},
       Direction::kSendOnly},
      {"inactive",
       {"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:v", "a=inactive", "a=rtcp-mux", vp8},
       {96},
       Direction::kInactive},
      {"no BUNDLE group",
       {"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:v", "a=rtcp-mux", vp8},
       {96},
       Direction::kSendRecv,
       "a=x-nothing"},
      {"H264 mode 1 kept, mode 0 dropped",
       {"m=video 9 UDP/TLS/RTP/SAVPF 102 104", "a=mid:v", "a=rtcp-mux", "a=rtpmap:102 H264/90000",
        "a=fmtp:102 profile-level-id=42e01f; packetization-mode=1", "a=rtpmap:104 H264/90000",
        "a=fmtp:104 packetization-mode=0;profile-level-id=42e01f"},
       {102}},
      {"data channel", {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=mid:v", "a=sctp-port:5000"}, {}},
      {"port 0", {"m=video 0 UDP/TLS/RTP/SAVPF 96", "a=mid:v", "a=rtcp-mux", vp8}, {}},
      {"SAVP", {"m=video 9 UDP/TLS/RTP/SAVP 96", "a=mid:v", "a=rtcp-mux", vp8}, {}},
      {"plain RTP", {"m=video 9 RTP/AVPF 96", "a=mid:v", "a=rtcp-mux", vp8}, {}},
      {"outside BUNDLE", {"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:w", "a=rtcp-mux", vp8}, {}},
      {"no mid", {"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=rtcp-mux", vp8}, {}},
      {"no rtcp-mux", {"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:v", vp8}, {}},
      {"H264 mode 0 only",
       {"m=video 9 UDP/TLS/RTP/SAVPF 104", "a=mid:v", "a=rtcp-mux", "a=rtpmap:104 H264/90000",
        "a=fmtp:104 packetization-mode=0"},
       {}},
      {"H264 without fmtp",
       {"m=video 9 UDP/TLS/RTP/SAVPF 104", "a=mid:v", "a=rtcp-mux", "a=rtpmap:104 H264/90000"},
       {}},
      {"repair and fec only",
       {"m=video 9 UDP/TLS/RTP/SAVPF 97 118 120 49", "a=mid:v", "a=rtcp-mux", "a=rtpmap:97 rtx/90000",
        "a=fmtp:97 apt=96", "a=rtpmap:118 red/90000", "a=rtpmap:120 ulpfec/90000", "a=rtpmap:49 flexfec-03/90000"},
       {}},
      {"audio codec in video",
       {"m=video 9 UDP/TLS/RTP/SAVPF 111", "a=mid:v", "a=rtcp-mux", "a=rtpmap:111 opus/48000/2"},
       {}},
      {"VP8 at another clock", {"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:v", "a=rtcp-mux", "a=rtpmap:96 VP8/8000"}, {}},
      {"mono opus, CN and dtmf",
       {"m=audio 9 UDP/TLS/RTP/SAVPF 111 13 126", "a=mid:v", "a=rtcp-mux", "a=rtpmap:111 opus/48000",
        "a=rtpmap:13 CN/8000", "a=rtpmap:126 telephone-event/8000"},
       {}},
      {"static types without rtpmap", {"m=audio 9 UDP/TLS/RTP/SAVPF 0 8", "a=mid:v", "a=rtcp-mux"}, {}},
      {"G.711 and G.722",
       {"m=audio 9 UDP/TLS/RTP/SAVPF 0 8 9", "a=mid:v", "a=rtcp-mux", "a=rtpmap:0 pcmu/8000", "a=rtpmap:8 PCMA/8000",
        "a=rtpmap:9 G722/8000"},
       {0, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = ParseOffer(OfferWithVideo(c.video, c.bundle));
    ASSERT_TRUE(offer) << offer.error().Text();
    auto n = Negotiate(*offer);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_EQ(n->size(), 2u);
    // A change to the second section must not affect the first.
    EXPECT_FALSE((*n)[0].rejected);
    const NegotiatedSection& v = (*n)[1];
    // An empty list of payload types doubles as the mark for a refused section, as no section is
    // accepted without a codec.
    EXPECT_EQ(v.rejected, c.accepted_pts.empty());
    EXPECT_EQ(PayloadTypes(v.codecs), c.accepted_pts);
    // A refused section never gets a direction from the offer and keeps its initial kInactive,
    // whatever the case states.
    EXPECT_EQ(v.direction, v.rejected ? Direction::kInactive : c.direction);
  }
}

// The offer names a track and SSRC 5 in all four directions, even when it does not send, so an
// empty result comes from Negotiate and not from missing input.
TEST(SdpNegotiate, RemoteSsrcsOnlyWhenTheOffererSends) {
  // The type is std::string so that "a=" + dir concatenates; with a plain literal it would add two
  // pointers.
  for (const std::string dir : {"sendrecv", "sendonly", "recvonly", "inactive"}) {
    SCOPED_TRACE(dir);
    auto offer = ParseOffer(OfferWithVideo({"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:v", "a=" + dir, "a=rtcp-mux",
                                            "a=rtpmap:96 VP8/90000", "a=msid:s t", "a=ssrc:5 cname:c"}));
    ASSERT_TRUE(offer);
    auto n = Negotiate(*offer);
    ASSERT_TRUE(n);
    // Seen from the offerer: only these two directions mean that media will arrive here.
    const bool sends = dir == "sendrecv" || dir == "sendonly";
    EXPECT_EQ((*n)[1].remote_ssrcs, sends ? std::vector<uint32_t>{5} : std::vector<uint32_t>{});
    EXPECT_EQ((*n)[1].remote_track_id, sends ? "t" : "");
  }
}

TEST(SdpNegotiate, Failures) {
  // With no second section, audio is the only one, so refusing it leaves nothing accepted. The
  // BUNDLE line still names v, which parses without a matching section.
  const std::string base = OfferWithVideo({});
  // Shows that the unchanged base and an "active" offerer both succeed, so each failure below
  // comes from its own replacement.
  ASSERT_TRUE(Negotiate(*ParseOffer(base)));
  ASSERT_TRUE(Negotiate(*ParseOffer(Replace(base, "a=setup:actpass", "a=setup:active"))));
  // Removing rtcp-mux refuses the only section, which ends in "nothing accepted" rather than in a
  // missing attribute. The credential cases remove session-level lines, so the section has nothing
  // to fall back on. In the last case the video section's own ufrag "othr" overrides the inherited
  // "ufra", and the two accepted sections no longer share one transport.
  const std::pair<const char*, std::string> cases[] = {
      {"no accepted section", Replace(base, "a=rtcp-mux\r\n", "")},
      {"no sections", Join({"v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0"})},
      {"passive", Replace(base, "a=setup:actpass", "a=setup:passive")},
      {"no ice-ufrag", Replace(base, "a=ice-ufrag:ufra\r\n", "")},
      {"no ice-pwd", Replace(base, "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n", "")},
      {"no fingerprint", Replace(base, "a=fingerprint:sha-256 AB:CD\r\n", "")},
      {"sections on different transports", OfferWithVideo({"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:v", "a=rtcp-mux",
                                                           "a=rtpmap:96 VP8/90000", "a=ice-ufrag:othr"})},
  };
  for (const auto& [name, sdp] : cases) {
    SCOPED_TRACE(name);
    auto offer = ParseOffer(sdp);
    // The text must still parse, so that the error checked below can only come from Negotiate.
    ASSERT_TRUE(offer) << offer.error().Text();
    auto n = Negotiate(*offer);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(kErrBadSdp));
  }
}

// Compares a whole answer as one string, so the order of lines, the spacing and the line ends are
// fixed too. A deliberate change to WriteAnswer has to be made in the expected text as well.
TEST(SdpAnswer, ExactText) {
  // One section of each sort: audio that sends and receives, video that only receives, and a data
  // channel to be refused. The MID extension has id 4 in the first and 9 in the second, which
  // shows that the id is taken per section.
  const std::string sdp = Join({
      "v=0",
      "o=- 1 2 IN IP4 127.0.0.1",
      "s=-",
      "t=0 0",
      "a=group:BUNDLE 0 1 2",
      "a=ice-ufrag:ufra",
      "a=ice-pwd:abcdefghijklmnopqrstuvwx",
      "a=fingerprint:sha-256 AB:CD",
      "a=setup:actpass",
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 126",
      "a=mid:0",
      "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid",
      "a=sendrecv",
      "a=msid:s1 t1",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=rtpmap:111 opus/48000/2",
      "a=rtcp-fb:111 transport-cc",
      "a=fmtp:111 minptime=10;useinbandfec=1",
      "a=rtpmap:63 red/48000/2",
      "a=rtpmap:126 telephone-event/8000",
      "a=ssrc:1 cname:c",
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97",
      "a=mid:1",
      "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid",
      "a=recvonly",
      "a=rtcp-mux",
      "a=rtpmap:96 VP8/90000",
      "a=rtcp-fb:96 nack",
      "a=rtcp-fb:96 nack pli",
      "a=rtcp-fb:96 ccm fir",
      "a=rtcp-fb:96 goog-remb",
      "a=rtpmap:97 rtx/90000",
      "a=fmtp:97 apt=96",
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
      "a=mid:2",
      "a=sctp-port:5000",
  });
  auto offer = ParseOffer(sdp);
  ASSERT_TRUE(offer) << offer.error().Text();
  auto n = Negotiate(*offer);
  ASSERT_TRUE(n) << n.error().Text();
  LocalDescription local{
      "lite", "litepasswordlitepassword", "01:02:FF", {{"192.0.2.7", 3478}, {"2001:db8::1", 3479}}, 42};
  // Audio names no track and video does. There is no third entry for the data channel, which also
  // covers a vector shorter than the list of sections.
  const std::vector<std::optional<SectionSend>> sends = {std::nullopt, SectionSend{"st", "tr", 77, "cn"}};
  // Audio loses red, telephone-event and its transport-cc feedback; video loses rtx, "nack" and
  // "goog-remb". The recvonly video is answered with sendonly and carries the msid and ssrc lines
  // of SSRC 77. Only audio offered a=rtcp-rsize, so only audio gets it back. The second
  // candidate's priority is 256 lower than the first's. Mid 2 is missing from the BUNDLE line but
  // still has its m= line, with port 0.
  const std::string expected = Join({
      "v=0",
      "o=- 42 2 IN IP4 127.0.0.1",
      "s=-",
      "t=0 0",
      "a=group:BUNDLE 0 1",
      "a=ice-lite",
      "a=msid-semantic: WMS *",
      "m=audio 9 UDP/TLS/RTP/SAVPF 111",
      "c=IN IP4 0.0.0.0",
      "a=rtcp:9 IN IP4 0.0.0.0",
      "a=ice-ufrag:lite",
      "a=ice-pwd:litepasswordlitepassword",
      "a=fingerprint:sha-256 01:02:FF",
      "a=setup:passive",
      "a=mid:0",
      "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid",
      "a=sendrecv",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=rtpmap:111 opus/48000/2",
      "a=fmtp:111 minptime=10;useinbandfec=1",
      "a=candidate:1 1 udp 2130706431 192.0.2.7 3478 typ host",
      "a=candidate:2 1 udp 2130706175 2001:db8::1 3479 typ host",
      "a=end-of-candidates",
      "m=video 9 UDP/TLS/RTP/SAVPF 96",
      "c=IN IP4 0.0.0.0",
      "a=rtcp:9 IN IP4 0.0.0.0",
      "a=ice-ufrag:lite",
      "a=ice-pwd:litepasswordlitepassword",
      "a=fingerprint:sha-256 01:02:FF",
      "a=setup:passive",
      "a=mid:1",
      "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid",
      "a=sendonly",
      "a=msid:st tr",
      "a=rtcp-mux",
      "a=rtpmap:96 VP8/90000",
      "a=rtcp-fb:96 nack pli",
      "a=rtcp-fb:96 ccm fir",
      "a=ssrc:77 cname:cn",
      "a=ssrc:77 msid:st tr",
      "a=candidate:1 1 udp 2130706431 192.0.2.7 3478 typ host",
      "a=candidate:2 1 udp 2130706175 2001:db8::1 3479 typ host",
      "a=end-of-candidates",
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel",
      "c=IN IP4 0.0.0.0",
      "a=mid:2",
  });
  EXPECT_EQ(WriteAnswer(*offer, *n, local, sends), expected);
}

// The Chromium offer's answer reads back as a description our own parser
// takes, with what we negotiated.
TEST(SdpAnswer, ChromiumOfferAnswerReadsBack) {
  // Feeds the answer back into ParseOffer, which works because an answer has the same line format
  // as an offer.
  auto offer = ParseOffer(ReadTestdata("chromium_offer_full.sdp"));
  ASSERT_TRUE(offer);
  auto n = Negotiate(*offer);
  ASSERT_TRUE(n);
  LocalDescription local{"lite", "litepasswordlitepassword", "01:02:FF", {{"192.0.2.7", 3478}}, 7};
  // With no sends at all, every section goes without msid and ssrc lines.
  auto again = ParseOffer(WriteAnswer(*offer, *n, local, {}));
  ASSERT_TRUE(again) << again.error().Text();
  // The data channel was refused, so its mid "4" is gone from the group although its section is
  // still there.
  EXPECT_THAT(again->bundle, ElementsAre("0", "1", "2", "3"));
  ASSERT_EQ(again->sections.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const OfferSection& s = again->sections[i];
    EXPECT_EQ(s.mid, (*n)[i].mid);
    // An accepted section is written with port 9 and a refused one with 0, so the port alone tells
    // them apart.
    EXPECT_EQ(s.port, (*n)[i].rejected ? 0 : 9);
    // A refused section has neither direction, codecs nor setup in the answer, so there is nothing
    // more to compare.
    if ((*n)[i].rejected) continue;
    EXPECT_EQ(s.direction, (*n)[i].direction);
    // Compares whole codecs, so it also shows that a channel count left out for mono audio reads
    // back as 1.
    EXPECT_EQ(s.codecs, (*n)[i].codecs);
    EXPECT_EQ(s.setup, "passive");
  }
}

// An offer at every bound, as a list of lines; one more of anything is too many.
std::string OfferAtBounds(size_t sections, size_t formats, size_t ssrcs, size_t extmaps, size_t feedback) {
  // Each count can be raised alone. Numbers are unique within their section, and mids across
  // sections, so that going one over a bound breaks that bound and not a rule against repeats.
  std::vector<std::string> lines = {"v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0"};
  for (size_t s = 0; s < sections; ++s) {
    std::string m = "m=video 9 UDP/TLS/RTP/SAVPF";
    // Payload types run from 0, so even 65 formats end at 64, well inside the range up to 127.
    for (size_t f = 0; f < formats; ++f) m += " " + std::to_string(f);
    lines.push_back(m);
    lines.push_back("a=mid:" + std::to_string(s));
    for (size_t f = 0; f < formats; ++f) lines.push_back("a=rtpmap:" + std::to_string(f) + " VP8/90000");
    for (size_t i = 0; i < ssrcs; ++i) lines.push_back("a=ssrc:" + std::to_string(i + 1) + " cname:c");
    // Ids start at 1 because 0 is not a valid one; 33 of them still fit the limit of 255.
    for (size_t i = 0; i < extmaps; ++i) lines.push_back("a=extmap:" + std::to_string(i + 1) + " urn:x");
    // Alternates between payload type 0 and "*", with a different value each time, so both sorts
    // must count towards the one bound for codec 0.
    for (size_t i = 0; i < feedback; ++i)
      lines.push_back("a=rtcp-fb:" + std::string(i % 2 ? "*" : "0") + " fb" + std::to_string(i));
  }
  return Join(lines);
}

// A count equal to its bound must parse, and one more must fail.
TEST(SdpParse, BoundsAreInclusive) {
  const size_t sections = kMaxSections, formats = kMaxCodecsPerSection, ssrcs = kMaxSsrcsPerSection,
               extmaps = kMaxExtensionsPerSection, feedback = kMaxFeedbackPerCodec;
  // One section holds every per-section maximum, and the number of sections is tried separately
  // below. Both at once would not fit: the 64 rtpmap lines take 1462 bytes, and 64 such sections
  // 93568, above kMaxSdpBytes.
  auto at_bounds = ParseOffer(OfferAtBounds(1, formats, ssrcs, extmaps, feedback));
  ASSERT_TRUE(at_bounds) << at_bounds.error().Text();
  EXPECT_EQ(at_bounds->sections[0].codecs.size(), formats);
  EXPECT_EQ(at_bounds->sections[0].ssrcs.size(), ssrcs);
  // Half of the 16 values came through "*" and half through the codec's own lines.
  EXPECT_EQ(at_bounds->sections[0].codecs[0].feedback.size(), feedback);
  ASSERT_TRUE(ParseOffer(OfferAtBounds(sections, 1, 1, 1, 1)));
  // Each case goes one over a single bound and keeps the other counts at 1, so the failure can
  // have only one cause.
  for (const auto& [name, sdp] : std::vector<std::pair<const char*, std::string>>{
           {"sections", OfferAtBounds(sections + 1, 1, 1, 1, 1)},
           {"formats", OfferAtBounds(1, formats + 1, 1, 1, 1)},
           {"ssrcs", OfferAtBounds(1, 1, ssrcs + 1, 1, 1)},
           {"extmaps", OfferAtBounds(1, 1, 1, extmaps + 1, 1)},
           {"feedback", OfferAtBounds(1, 1, 1, 1, feedback + 1)},
       }) {
    SCOPED_TRACE(name);
    auto offer = ParseOffer(sdp);
    ASSERT_FALSE(offer);
    EXPECT_TRUE(offer.error().Is(kErrBadSdp));
  }
}

// Starts from an offer that parses and spoils one thing per case; each must come back as
// kErrBadSdp.
TEST(SdpParse, Malformed) {
  const std::string base = OfferWithVideo({"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:v", "a=rtcp-mux",
                                           "a=rtpmap:96 VP8/90000", "a=extmap:4 urn:x", "a=ssrc:1 cname:c"});
  // If the base itself failed, every case below would pass for the wrong reason.
  ASSERT_TRUE(ParseOffer(base));
  const std::string video_rtpmap = "a=rtpmap:96 VP8/90000";
  // Grows in lines of 1014 bytes, each far below kMaxSdpLineBytes and holding an unknown attribute
  // that would be skipped, so that only the total size is wrong.
  std::string oversized = base;
  while (oversized.size() <= kMaxSdpBytes) oversized += "a=x-padding:" + std::string(1000, 'p') + "\r\n";
  // Some cases depend on exact numbers or on the base. "line too long" is "s=" plus 4096
  // characters, 4098 in all. "embedded NUL" passes the length 5, because a string built from the
  // literal alone would end at the NUL. "ssrc huge" does not fit in 64 bits either, unlike 2^32.
  // "repeated mid" takes the audio section's "a". "two BUNDLE groups" adds a line to the one the
  // base already has. Cases that append text put it in the video section, which comes last.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"missing v=", base.substr(base.find("o="))},
      {"v=1", Replace(base, "v=0", "v=1")},
      {"second v=", base + "v=0\r\n"},
      {"garbage line", Replace(base, "s=-", "hello world")},
      {"unknown type", Replace(base, "s=-", "x=foo")},
      {"upper-case type", Replace(base, "s=-", "S=-")},
      {"empty line", Replace(base, "s=-\r\n", "s=-\r\n\r\n")},
      {"line too long", Replace(base, "s=-", "s=" + std::string(kMaxSdpLineBytes, 'x'))},
      {"description too long", oversized},
      {"embedded NUL", Replace(base, "s=-", std::string("s=a\0b", 5))},
      {"lone CR", Replace(base, "s=-", "s=a\rb")},
      {"pt 300", Replace(base, video_rtpmap, "a=rtpmap:300 VP8/90000")},
      {"pt 128 on m=", Replace(base, "SAVPF 96", "SAVPF 128")},
      {"pt not a number", Replace(base, "SAVPF 96", "SAVPF x96")},
      {"repeated pt", Replace(base, "SAVPF 96", "SAVPF 96 96")},
      {"port 70000", Replace(base, "m=video 9", "m=video 70000")},
      {"negative port", Replace(base, "m=video 9", "m=video -9")},
      {"extmap id 0", Replace(base, "a=extmap:4", "a=extmap:0")},
      {"extmap id 256", Replace(base, "a=extmap:4", "a=extmap:256")},
      {"extmap bad direction", Replace(base, "a=extmap:4", "a=extmap:4/sideways")},
      {"extmap without uri", Replace(base, "a=extmap:4 urn:x", "a=extmap:4")},
      {"clock rate 0", Replace(base, video_rtpmap, "a=rtpmap:96 VP8/0")},
      {"clock rate 2^32", Replace(base, video_rtpmap, "a=rtpmap:96 VP8/4294967296")},
      {"ssrc 2^32", Replace(base, "a=ssrc:1 ", "a=ssrc:4294967296 ")},
      {"ssrc huge", Replace(base, "a=ssrc:1 ", "a=ssrc:99999999999999999999999 ")},
      {"FID of one", base + "a=ssrc-group:FID 1\r\n"},
      {"truncated rtpmap", Replace(base, video_rtpmap, "a=rtpmap:")},
      {"rtpmap without encoding", Replace(base, video_rtpmap, "a=rtpmap:96")},
      {"rtpmap without clock", Replace(base, video_rtpmap, "a=rtpmap:96 VP8")},
      {"truncated m=", Replace(base, "m=video 9 UDP/TLS/RTP/SAVPF 96", "m=video")},
      {"m= without formats", Replace(base, "m=video 9 UDP/TLS/RTP/SAVPF 96", "m=video 9 UDP/TLS/RTP/SAVPF")},
      {"truncated fmtp", base + "a=fmtp:96\r\n"},
      {"truncated ssrc", Replace(base, "a=ssrc:1 cname:c", "a=ssrc:1")},
      {"empty mid", Replace(base, "a=mid:v", "a=mid:")},
      {"repeated mid", Replace(base, "a=mid:v", "a=mid:a")},
      {"rtpmap at session level", Replace(base, "s=-", "s=-\r\na=rtpmap:96 VP8/90000")},
      {"repeated rtpmap", base + video_rtpmap + "\r\n"},
      {"bad fingerprint", Replace(base, "AB:CD", "ABC:D")},
      {"short ice-ufrag", Replace(base, "a=ice-ufrag:ufra", "a=ice-ufrag:ufr")},
      {"bad setup", Replace(base, "a=setup:actpass", "a=setup:sometimes")},
      {"two BUNDLE groups", Replace(base, "s=-", "s=-\r\na=group:BUNDLE x")},
  };
  for (const auto& [name, sdp] : cases) {
    SCOPED_TRACE(name);
    auto offer = ParseOffer(sdp);
    ASSERT_FALSE(offer);
    // The kind of error counts, not just the failure: callers are promised this one id for bad
    // input.
    EXPECT_TRUE(offer.error().Is(kErrBadSdp));
  }
}

// Every prefix of a real offer, cut anywhere, parses or fails cleanly (the
// sanitizers watch the reads).
TEST(SdpParse, EveryPrefixOfARealOffer) {
  const std::string text = ReadTestdata("chromium_offer_av.sdp");
  // Includes both ends, the empty text and the whole offer; a cut may also fall between a CR and
  // its LF.
  for (size_t n = 0; n <= text.size(); ++n) {
    auto offer = ParseOffer(std::string_view(text).substr(0, n));
    // There is no expected result per length. A prefix that ends on a line boundary can be a
    // valid, shorter offer, and then Negotiate must cope with sections that lack their later
    // attributes.
    if (offer) (void)Negotiate(*offer);
  }
}

}  // namespace
}  // namespace kestrune::webrtc
