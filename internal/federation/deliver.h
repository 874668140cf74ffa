#pragma once

// The deliver stream: how one node hands an envelope to another.
//
// The sender opens a stream for "/kestrune/deliver/1.0.0", writes one JSON
// frame {"envelope","is_request","live_only"} and a line feed, closes its
// writing side and reads one byte back: 1 delivered (handed to a connected
// client or stored in the receiver's mailbox), 2 not delivered (live_only
// and the recipient is not connected there), 0 the receiver failed or
// refused the envelope for now (its sender and recipient are over their
// hourly cap). A frame the receiver cannot decode, longer than 16 MiB,
// whose envelope fails the receiver's checks, or for which the receiver
// has no room is reset without a byte. Whatever is not answered 1 stays
// with the sender, who queues it or tries the next node.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/protocol/records.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/p2p/stream.h"

namespace kestrune::p2p {
class Host;
}

namespace kestrune::federation {

using p2p::Task;

inline constexpr std::string_view kDeliverProtocol = "/kestrune/deliver/1.0.0";
// The longest frame a receiver decodes.
inline constexpr size_t kMaxFrame = size_t{16} << 20;
// Opening a stream, and the whole exchange on it, each within this.
inline constexpr auto kStreamLimit = std::chrono::seconds(15);

enum class Ack : uint8_t { kFailed = 0, kDelivered = 1, kNotDelivered = 2 };

struct DeliverFrame {
  protocol::Envelope envelope;
  bool is_request = false;
  bool live_only = false;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("envelope", &DeliverFrame::envelope),
                                                      json::Field("is_request", &DeliverFrame::is_request),
                                                      json::Field("live_only", &DeliverFrame::live_only, json::kOmitEmpty));
};

// The frame as written: its JSON and a line feed.
std::string EncodeDeliverFrame(const protocol::Envelope& env, bool is_request, bool live_only);

// Finds where the JSON object that starts a stream ends, fed the bytes as
// they arrive. Strings are followed so that braces inside them do not count.
class FrameEnd {
 public:
  enum class State { kMore, kEnd, kBad };
  // Looks at `bytes`, which continue what earlier calls saw. On kEnd,
  // `End()` is the length of the object counted from the first byte ever fed.
  State Feed(std::string_view bytes);
  size_t End() const { return end_; }

 private:
  size_t seen_ = 0;
  size_t end_ = 0;
  int depth_ = 0;
  bool started_ = false;
  bool in_string_ = false;
  bool escape_ = false;
};

// Sends one frame to `peer` and reads its answer: true delivered, false not
// delivered. Errors: "open stream to <peer>: <cause>", "encode frame:
// <cause>", "read ack: <cause>", "delivery rejected". Every attempt is
// counted for the peer (metrics.h).
Task<Result<bool>> ForwardToPeer(p2p::Host& host, p2p::PeerId peer, const protocol::Envelope& env, bool is_request,
                                 bool live_only);
// Hands the envelope over only if its recipient is connected there.
Task<Result<bool>> ForwardLive(p2p::Host& host, p2p::PeerId peer, const protocol::Envelope& env);
// Sends to the peer a "/ip4/…/tcp/…/p2p/<id>" address names (its addresses
// are remembered for a while); only "delivered" succeeds. Errors: "parse
// addr \"<addr>\": <cause>", "addr info: <cause>", "open deliver stream to
// <peer>: <cause>", the "encode frame"/"read ack" ones, "remote rejected
// delivery". Not counted.
Task<Status> Forward(p2p::Host& host, std::string addr, const protocol::Envelope& env, bool is_request);

// What the receiving side routes with: RouteLocal (live, else mailbox) and
// DeliverIfOnline (live only) of the router.
struct LocalRouting {
  std::function<Task<Status>(const protocol::Envelope&, bool is_request)> route_local;
  std::function<bool(const protocol::Envelope&)> deliver_if_online;
};

inline constexpr size_t kDefaultInflightBytes = size_t{128} << 20;
inline constexpr uint32_t kDefaultRequestsPerHour = 50;
inline constexpr uint32_t kDefaultContactsPerHour = 3600;

// What the receiving side lets one peer, and all of them, make it hold
// (deliver_limits.h).
struct DeliverLimits {
  // Bytes of frames being read, decoded or routed, all peers together, and
  // one peer's share: 0 is a quarter of the total, but at least one
  // largest frame, so that every frame can pass.
  size_t inflight_bytes = kDefaultInflightBytes;
  size_t inflight_bytes_per_peer = 0;
  // Per sending peer and recipient, in the hour from the pair's first
  // envelope. An honest node forwards what its users send: a recipient's
  // mailbox keeps 100 requests, of which one node may send half in an
  // hour; other envelopes, one a second for the hour.
  uint32_t requests_per_hour = kDefaultRequestsPerHour;
  uint32_t contacts_per_hour = kDefaultContactsPerHour;
  // Pairs counted at once (some 200 bytes each), per peer and in all.
  size_t max_pairs_per_peer = 16384;
  size_t max_pairs = 131072;
  // The checks of a client's send that need nothing of the sending node's
  // state; a frame whose envelope fails them is reset. Empty: none.
  std::function<Status(const protocol::Envelope&, bool is_request)> check;
  const Clock* clock = nullptr;  // the system clock when null
};

// Serves "/kestrune/deliver/1.0.0" on `host` from any peer, within `limits`.
void RegisterDeliverHandler(p2p::Host& host, LocalRouting routing, DeliverLimits limits = {});

}  // namespace kestrune::federation
