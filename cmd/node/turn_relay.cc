#include "cmd/node/turn_relay.h"

#include <charconv>
#include <string>

namespace kestrune::node {

turn::ServerOptions TurnRelayOptions(const config::Options& opts, int64_t ws_port, const Bytes& secret,
                                     std::vector<turnserver::PeerRange> allow_peers, size_t descriptor_share) {
  turn::ServerOptions o;
  o.public_host = opts.public_host;
  o.port = static_cast<uint16_t>(ws_port + 2);
  o.secret = secret;
  o.min_port = static_cast<uint16_t>(opts.turn_min_port);
  o.max_port = static_cast<uint16_t>(opts.turn_max_port);
  o.allow_loopback_peers = opts.turn_allow_loopback_peers;
  o.allow_peers = std::move(allow_peers);
  o.own_ports = {static_cast<uint16_t>(ws_port), static_cast<uint16_t>(ws_port + 1)};
  const std::string& admin = opts.admin_addr;
  if (const size_t colon = admin.rfind(':'); colon != std::string::npos) {
    uint16_t admin_port = 0;
    const char* end = admin.data() + admin.size();
    if (std::from_chars(admin.data() + colon + 1, end, admin_port).ptr == end) o.own_ports.push_back(admin_port);
  }
  o.max_allocations = descriptor_share > 1 ? descriptor_share - 1 : 0;
  return o;
}

}  // namespace kestrune::node
