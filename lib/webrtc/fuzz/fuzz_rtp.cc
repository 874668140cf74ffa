// RTP and RTCP as a receiving SFU reads them, and the rewrite it sends on.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/webrtc/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::webrtc;
  const kestrune::ByteView in(data, size);
  (void)Classify(in);
  if (auto p = ParseRtp(in, 4)) {
    std::vector<uint8_t> out(size + kRtpRewriteGrowth);
    const size_t n = RewriteRtp(in, *p, {0x01020304, 111, 4, "1"}, out);
    if (n == 0) __builtin_trap();  // a parsed packet always fits the grown buffer
    auto again = ParseRtp(kestrune::ByteView(out.data(), n), 4);
    if (!again || again->mid != "1" || again->sequence != p->sequence) __builtin_trap();
  }
  if (auto packets = ParseRtcp(in)) {
    for (const RtcpPacket& p : *packets) {
      (void)ParseSenderReport(p);
      (void)ParseKeyFrameRequests(p);
    }
  }
  return 0;
}
