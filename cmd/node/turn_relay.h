#pragma once

// The TURN relay's settings as the node derives them from its options.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/config.h"
#include "internal/turn/server.h"
#include "lib/base/encoding.h"

namespace kestrune::node {

// The relay on `ws_port`+2 announcing the public host, its relay range, the
// ranges the operator opened, and the node's other listeners (WebSocket,
// libp2p, admin) as its own ports, which clients never reach through it;
// at most `descriptor_share` − 1 relay sockets (the listener takes one).
turn::ServerOptions TurnRelayOptions(const config::Options& opts, int64_t ws_port, const Bytes& secret,
                                     std::vector<turnserver::PeerRange> allow_peers, size_t descriptor_share);

}  // namespace kestrune::node
