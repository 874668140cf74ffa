/*
 * Takes raw bytes through offer parsing, negotiation and answer writing, then reads the answer
 * back and compares it with what was negotiated. Input refused by the parser or the negotiator
 * ends the run quietly, while a mismatch after that traps.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/webrtc/sdp.h"

// Hostile offers from a signalling channel: whatever parses is negotiated and
// answered, and a successful negotiation's answer must parse again with the
// same accepted sections.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::webrtc;
  auto offer = ParseOffer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!offer) return 0;
  auto negotiated = Negotiate(*offer);
  if (!negotiated) return 0;
  if (negotiated->size() != offer->sections.size()) __builtin_trap();
  LocalDescription local{"lite", "litepasswordlitepassword", "01:02:FF", {{"192.0.2.7", 3478}, {"::1", 3479}}, 1};
  std::vector<std::optional<SectionSend>> sends(offer->sections.size());
  // Section 0 alone gets a send entry and the rest stay nullopt, so an offer with several sections
  // covers both cases.
  if (!sends.empty()) sends[0] = SectionSend{"stream", "track", 1234, "cname"};
  const std::string answer = WriteAnswer(*offer, *negotiated, local, sends);
  auto again = ParseOffer(answer);
  if (!again || again->sections.size() != offer->sections.size()) __builtin_trap();
  for (size_t i = 0; i < negotiated->size(); ++i) {
    const NegotiatedSection& n = (*negotiated)[i];
    const OfferSection& s = again->sections[i];
    // Port 0 marks a refused section in SDP, so flag and port must agree both ways.
    if (n.rejected != (s.port == 0)) __builtin_trap();
    if (!n.rejected && (s.codecs != n.codecs || s.direction != n.direction || s.mid != n.mid)) __builtin_trap();
  }
  return 0;
}
