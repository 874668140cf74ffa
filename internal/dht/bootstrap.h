#pragma once

#include <vector>

#include "lib/base/error.h"
#include "lib/p2p/host.h"

namespace kestrune::dht {

// Connects `host` to every address at once ("/…/p2p/<peer id>"). Each
// address that names no peer, and each failed dial, is logged
// ("gossip bootstrap: bad multiaddr …", "gossip bootstrap: dial …"). Fails
// with "gossip bootstrap: no peers connected" when none connected; an empty
// list succeeds. The DHT's routing table fills from these connections.
p2p::Task<Status> Bootstrap(p2p::Host& host, std::vector<p2p::Multiaddr> addrs,
                            p2p::Duration timeout = std::chrono::seconds(15));

}  // namespace kestrune::dht
