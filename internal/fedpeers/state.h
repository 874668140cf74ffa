#pragma once

// How a neighbour record moves: the operator adds a peer, a peer announces
// whether it wants us, an announce to it fails. Pure functions of the
// stored record (if any) and the event; the manager reads, applies and
// stores.
//
//   event                 stored before     direction  state
//   operator add          none / out        out        pending
//   operator add          in / both         both       active
//   announce, want        none / in         in         incoming
//   announce, want        out / both        both       active
//   announce, not wanted  none / in         (record deleted)
//   announce, not wanted  out / both        out        pending
//   announce to it failed any               unchanged  error

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/fedpeers/store.h"
#include "lib/json/codec.h"

namespace kestrune::fedpeers {

inline constexpr std::string_view kProtocol = "/kestrune/federation/peer/1.0.0";
// One announce is read up to this many bytes.
inline constexpr size_t kMaxAnnounce = 65536;

// One announce, a JSON line each way: who the sender is, where it listens,
// and whether it keeps (or wants) a neighbour record for the receiver.
struct PeerAnnounce {
  std::string peer_id;
  std::vector<std::string> addrs;
  std::string label;
  bool want = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("peerID", &PeerAnnounce::peer_id), json::Field("addrs", &PeerAnnounce::addrs),
      json::Field("label", &PeerAnnounce::label, json::kOmitEmpty), json::Field("want", &PeerAnnounce::want));
};

// "incoming" for "in", "active" for "both", "pending" otherwise.
std::string StateFor(std::string_view direction);

// The operator adds `peer_id` at `addr`; a non-empty label replaces the
// stored one.
Neighbor AfterAdd(const std::optional<Neighbor>& stored, const std::string& peer_id, const std::string& addr,
                  const std::string& label, int64_t now_ms);
// `peer_id` announced itself; nothing means the record is to be deleted.
std::optional<Neighbor> AfterAnnounce(const std::optional<Neighbor>& stored, const std::string& peer_id,
                                      const PeerAnnounce& announce, int64_t now_ms);
// An announce to the peer failed with `error`; nothing means nothing is
// stored (the peer has no record).
std::optional<Neighbor> AfterFailure(const std::optional<Neighbor>& stored, const std::string& error);

// How long after the last outcome a peer with `attempts` consecutive
// failures waits for its next announce: 2, 4, 8, 16 seconds for 1 to 4
// failures, then 30 seconds.
std::chrono::seconds NextAttempt(int attempts);

}  // namespace kestrune::fedpeers
