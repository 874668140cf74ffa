#pragma once

// What the node refused because one party reached a limit, counted by the
// limit's name: the one table of refusals behind
// kestrune_limit_refusals_total{limit="..."}. A refusal is counted where it
// is decided, with one relaxed add; the names are fixed when the program is
// built. Standard headers only, so any module may include it.

#include <array>
#include <cstddef>
#include <string_view>

#include "lib/metrics/metrics.h"

namespace kestrune::limits {

enum class Refusal : size_t {
  kClientConnections,      // the client descriptor budget is spent: 503 at accept
  kP2pConnections,         // the libp2p descriptor budget is spent
  kAdminIdleClosed,        // the admin listener closed its oldest idle connection to admit a new one
  kAdminConnections,       // the admin listener is full of busy connections
  kSfuCallsPerKey,         // one key in too many calls at once
  kSfuParticipants,        // the node holds as many call participants as its budget allows
  kSfuRoomFull,            // a call holds its 8 participants
  kTurnAllocationsPerKey,  // one key holds its allocations (486)
  kTurnAllocations,        // the relay holds every allocation it may (508)
  kTurnPeerDenied,         // a peer address the relay never sends to (403)
  kPushTokensPerKey,       // an 11th device token
  kPushTokenSize,          // a token longer than the store keeps
  kWakeCoalesced,          // a wake-up not started because one is in flight or just went out
  kWakeQueueFull,          // wake-ups waiting for a free slot beyond the queue
  kPairingSessionsPerKey,  // too many open pairing sessions for one key
  kPairingJoinRate,        // too many join attempts from one address
  kDhtProvidersPerPeer,    // a peer's share of the provider store is taken
  kDhtValuesPerPeer,       // a peer's share of the value store is taken
  kDeliverBytes,           // the deliver streams' in-flight byte budget (or a peer's share of it) is spent
  kDeliverInvalid,         // an envelope from a peer that fails the checks a client's send would
  kDeliverContactRate,     // first-contact envelopes from one peer to one recipient beyond the hourly cap
  kStorageFull,            // a write that adds data while the volume or the database budget is full
  kNeighborRecords,        // an unsolicited neighbour announce while the neighbour list is full
  kCount,
};

inline constexpr std::array<std::string_view, static_cast<size_t>(Refusal::kCount)> kRefusalNames = {
    "client_connections",
    "p2p_connections",
    "admin_idle_closed",
    "admin_connections",
    "sfu_calls_per_key",
    "sfu_participants",
    "sfu_room_full",
    "turn_allocations_per_key",
    "turn_allocations",
    "turn_peer_denied",
    "push_tokens_per_key",
    "push_token_size",
    "wake_coalesced",
    "wake_queue_full",
    "pairing_sessions_per_key",
    "pairing_join_rate",
    "dht_providers_per_peer",
    "dht_values_per_peer",
    "deliver_bytes",
    "deliver_invalid",
    "deliver_contact_rate",
    "storage_full",
    "neighbor_records",
};

using RefusalCounters = metrics::CounterArray<static_cast<size_t>(Refusal::kCount)>;

// The process-wide counters.
RefusalCounters& Refusals() noexcept;

inline void Refused(Refusal r, uint64_t n = 1) noexcept { Refusals().Inc(static_cast<size_t>(r), n); }

inline uint64_t RefusedCount(Refusal r) noexcept { return Refusals().Value(static_cast<size_t>(r)); }

}  // namespace kestrune::limits
