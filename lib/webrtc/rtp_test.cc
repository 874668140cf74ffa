/*
 * Builds RTP and RTCP packets, some by hand and some with the Append writers, and checks what the
 * parsers, the rewriter and the classifier make of them. The RTP tests share one constant packet
 * whose byte offsets matter: malformed cases patch a single index of a copy, so changing its
 * layout means recomputing those indexes. Rewritten packets are parsed again and compared with the
 * source, which tests RewriteRtp and ParseRtp against each other. The RTCP tests append several
 * packets into one buffer and split it again, with one packet also compared to literal bytes.
 */
#include "lib/webrtc/rtp.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrune::webrtc {
namespace {

// V=2 X=1 CC=1, M=1 PT=96, seq 0x1234, ts 0xA0B0C0D0, SSRC 0x01020304,
// CSRC 0x0A0B0C0D, a one-byte extension block of 3 words: id 2 (len 1)
// "\x55", padding, id 4 (len 2) "a1", padding; payload "xyz".
const std::vector<uint8_t> kPacket = {
    0x91, 0xE0, 0x12, 0x34, 0xA0, 0xB0, 0xC0, 0xD0, 0x01, 0x02, 0x03, 0x04,  // fixed header
    0x0A, 0x0B, 0x0C, 0x0D,                                                  // CSRC
    0xBE, 0xDE, 0x00, 0x02,                                                  // one-byte form, 2 words
    0x20, 0x55, 0x00, 0x41, 'a',  '1',  0x00, 0x00,                          // elements and padding
    'x',  'y',  'z'};

// 0xE0 splits into marker 1 and payload type 0x60, which is 96. The payload offset is 12 + 4
// (CSRC) + 4 (block header) + 8 (two words) = 28, the packet size of 31 less the 3 payload bytes.
TEST(Rtp, ParsesHeaderCsrcAndTheMidElement) {
  auto p = ParseRtp(kPacket, 4);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->payload_type, 96);
  EXPECT_EQ(p->sequence, 0x1234);
  EXPECT_EQ(p->timestamp, 0xA0B0C0D0u);
  EXPECT_EQ(p->ssrc, 0x01020304u);
  EXPECT_EQ(p->csrc_count, 1);
  EXPECT_EQ(p->mid, "a1");
  EXPECT_EQ(p->payload_offset, kPacket.size() - 3);
  // Another id reads no MID.
  EXPECT_EQ(ParseRtp(kPacket, 3)->mid, "");
}

// Each case breaks one rule and leaves the rest of the packet valid, so a failure names the check
// that stopped working.
TEST(Rtp, RejectsMalformedPackets) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Patches one byte of a copy. Index 0 holds version, flags and CSRC count, 19 the low byte of
  // the extension length, and 23 the header of the id 4 element. For example 0x9F claims 15 CSRCs,
  // 60 bytes where 19 follow the fixed header, and 0x4F claims 16 data bytes where 4 remain in the
  // block.
  auto with = [](size_t at, uint8_t v) {
    auto b = kPacket;
    b[at] = v;
    return b;
  };
  const std::vector<uint8_t> short_header(kPacket.begin(), kPacket.begin() + 11);
  // The padding count is the packet's last byte and is read only when bit 0x20 of the first byte
  // is set, so both padding cases need the flag as well as the count.
  std::vector<uint8_t> padded = kPacket;
  padded[0] |= 0x20;
  padded.back() = 4;  // more padding than the 3 payload bytes
  std::vector<uint8_t> zero_pad = kPacket;
  zero_pad[0] |= 0x20;
  zero_pad.back() = 0;
  const Case cases[] = {
      {"shorter than the fixed header", short_header},
      {"version 1", with(0, 0x51)},
      {"CSRCs beyond the end", with(0, 0x9F)},
      {"extension block beyond the end", with(19, 0x09)},
      {"element beyond its block", with(23, 0x4F)},
      {"padding longer than the payload", padded},
      {"padding count zero", zero_pad},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParseRtp(c.bytes, 4)) << c.what;
}

// Covers the one-byte form, its largest id with the longest MID, the two-byte form for an id above
// 14, and no extension at all.
TEST(Rtp, RewriteKeepsTheMediaAndWritesOnlyTheMid) {
  auto p = ParseRtp(kPacket, 4);
  ASSERT_TRUE(p);
  struct Case {
    uint8_t id;
    const char* mid;
  };
  for (const Case& c : {Case{3, "7"}, Case{14, "0123456789abcdef"}, Case{20, "m2"}, Case{0, ""}}) {
    std::vector<uint8_t> out(kPacket.size() + kRtpRewriteGrowth);
    const size_t n = RewriteRtp(kPacket, *p, {0xCAFEBABE, 100, c.id, c.mid}, out);
    // Zero is the failure result, so it must be ruled out before the buffer is cut to the returned
    // length.
    ASSERT_NE(n, 0u) << int{c.id};
    out.resize(n);
    auto q = ParseRtp(out, c.id);
    ASSERT_TRUE(q) << int{c.id};
    EXPECT_EQ(q->ssrc, 0xCAFEBABEu);
    EXPECT_EQ(q->payload_type, 100);
    EXPECT_EQ(q->sequence, p->sequence);
    EXPECT_EQ(q->timestamp, p->timestamp);
    EXPECT_TRUE(q->marker);
    EXPECT_EQ(q->mid, c.mid);
    EXPECT_EQ((out[0] & 0x10) != 0, c.id != 0) << "extension bit";
    // The CSRC stays at offset 12 whether or not an extension is written, because the extension
    // block comes after the CSRC list.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.begin() + 16), std::vector<uint8_t>({0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + q->payload_offset, out.end()), std::vector<uint8_t>({'x', 'y', 'z'}));
    // The source's other element (id 2) is gone.
    EXPECT_EQ(ParseRtp(out, 2)->mid, "");
  }
  // The rewritten packet takes 12 + 4 + 4 + 4 + 3 = 27 bytes: the one-byte element is 2 bytes long
  // and is padded to a full word.
  std::vector<uint8_t> small(26);  // one byte short of the rewritten packet
  EXPECT_EQ(RewriteRtp(kPacket, *p, {1, 96, 3, "0"}, small), 0u) << "room for the grown packet";
  std::vector<uint8_t> out(kPacket.size() + kRtpRewriteGrowth);
  EXPECT_EQ(RewriteRtp(kPacket, *p, {1, 96, 3, "01234567890123456"}, out), 0u) << "a MID longer than 16 bytes";
}

// The order of the appends fixes the offsets used below: the sender report takes 28 bytes and the
// PLI 12, so the FIR fills bytes 40 to 59.
TEST(Rtcp, ReadsReportsAndKeyFrameRequests) {
  Bytes compound;
  AppendSenderReport(compound, {0x11111111, 0x0102030405060708ull, 90000, 10, 1000});
  AppendPli(compound, 0x22222222, 0x33333333);
  AppendFir(compound, 0x22222222, 0x44444444, 7);
  const ReportBlock block{0x55555555, 12, 3, 0x00010005, 9, 0xABCD, 0x10};
  AppendReceiverReport(compound, 0x66666666, {&block, 1});
  // The FIR's bytes as RFC 5104 §4.3.1.1 lays them out.
  const std::vector<uint8_t> fir = {0x84, 206,  0x00, 0x04, 0x22, 0x22, 0x22, 0x22, 0x00, 0x00,
                                    0x00, 0x00, 0x44, 0x44, 0x44, 0x44, 0x07, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(compound.begin() + 40, compound.begin() + 60), fir);

  auto packets = ParseRtcp(compound);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 4u);
  auto sr = ParseSenderReport((*packets)[0]);
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->ssrc, 0x11111111u);
  EXPECT_EQ(sr->ntp, 0x0102030405060708ull);
  EXPECT_EQ(sr->rtp_timestamp, 90000u);
  auto pli = ParseKeyFrameRequests((*packets)[1]);
  ASSERT_EQ(pli.size(), 1u);
  EXPECT_EQ(pli[0].media_ssrc, 0x33333333u);
  EXPECT_FALSE(pli[0].fir);
  auto firs = ParseKeyFrameRequests((*packets)[2]);
  ASSERT_EQ(firs.size(), 1u);
  EXPECT_EQ(firs[0].media_ssrc, 0x44444444u);
  EXPECT_TRUE(firs[0].fir);
  EXPECT_EQ((*packets)[3].type, rtcp::kReceiverReport);
  EXPECT_EQ((*packets)[3].count, 1);
  // The body leaves out the 4-byte header: 4 bytes of sender SSRC and 24 for the single report
  // block.
  EXPECT_EQ((*packets)[3].body.size(), 4u + 24u);
}

// A PLI is 12 bytes with a length field of 2, counted in words less one. The cases are an empty
// datagram, version 1, a length of 9 that claims 40 bytes, a missing last byte, and a padding
// count of 64.
TEST(Rtcp, RejectsMalformedCompounds) {
  Bytes good;
  AppendPli(good, 1, 2);
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes truncated = good;
  truncated.pop_back();
  Bytes bad_padding = with(0, 0xA1);  // padding bit, last byte (0x02) fine; now make it too long
  bad_padding.back() = 0x40;
  for (const Bytes& b : {Bytes{}, with(0, 0x41), with(3, 0x09), truncated, bad_padding}) {
    EXPECT_FALSE(ParseRtcp(b)) << b.size();
  }
}

// 0x40 and an empty datagram both fall to kOther. The second byte 200 is an RTCP packet type,
// while 96 is an RTP payload type with the marker clear.
TEST(Rtp, ClassifiesByTheFirstByte) {
  EXPECT_EQ(Classify(std::vector<uint8_t>{0x00}), PacketClass::kStun);
  EXPECT_EQ(Classify(std::vector<uint8_t>{22}), PacketClass::kDtls);
  EXPECT_EQ(Classify(std::vector<uint8_t>{0x80}), PacketClass::kRtp);
  EXPECT_EQ(Classify(std::vector<uint8_t>{0x40}), PacketClass::kOther);
  EXPECT_EQ(Classify({}), PacketClass::kOther);
  EXPECT_TRUE(IsRtcp(std::vector<uint8_t>{0x80, 200}));
  EXPECT_FALSE(IsRtcp(std::vector<uint8_t>{0x80, 96}));
}

}  // namespace
}  // namespace kestrune::webrtc
