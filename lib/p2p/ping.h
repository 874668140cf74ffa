#pragma once

#include "lib/p2p/host.h"

// /ipfs/ping/1.0.0: the dialer writes 32 random bytes, the listener echoes
// them; the stream may carry many rounds. The host serves it by default.
namespace kestrune::p2p {

inline constexpr std::string_view kPingProtocolId = "/ipfs/ping/1.0.0";
inline constexpr size_t kPingSize = 32;

// One round trip on a new ping stream (connecting first if needed).
Task<Result<Duration>> Ping(Host& host, const PeerId& peer, Duration timeout);

// The listener side, registered by the host.
Task<void> ServePing(Stream stream);

}  // namespace kestrune::p2p
