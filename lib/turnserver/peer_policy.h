#pragma once

// Which peers a relay may send to. A relay on a server inside an operator's
// network would otherwise let any client with a credential reach what only
// that network should: private and link-local services, the cloud metadata
// endpoint, the server's own listeners (a TURN allocation nested in another
// one, the admin API) and anything bound on the server's own addresses.

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "lib/base/error.h"

namespace kestrune::turnserver {

// An address range in CIDR form; a bare address is a range of one.
struct PeerRange {
  boost::asio::ip::address base;  // host bits cleared
  unsigned prefix = 0;
  bool Contains(const boost::asio::ip::address& ip) const;
};

// "10.0.0.0/8", "fd00::/8", "192.0.2.7". Host bits below the prefix are
// ignored. Errors name the entry and what is wrong with it.
Result<PeerRange> ParsePeerRange(std::string_view text);
// A comma-separated list (blanks around entries allowed); empty text is an
// empty list, an empty entry an error.
Result<std::vector<PeerRange>> ParsePeerRanges(std::string_view text);

struct PeerPolicyOptions {
  // Lets peers on loopback through (tests on one machine), except at
  // `own_ports`.
  bool allow_loopback = false;
  // Special-purpose ranges the operator opens (a private deployment).
  // Never opened this way: unspecified, multicast and broadcast addresses,
  // loopback, and the server's own addresses.
  std::vector<PeerRange> allow;
  // The server's own addresses: refused on every port, unless
  // `open_own_port` says otherwise. Loopback addresses here are ignored
  // (loopback has its own rule above).
  std::vector<boost::asio::ip::address> own_addresses;
  // The server's own listeners and relay ports (inclusive ranges), refused
  // on loopback even with `allow_loopback`.
  std::vector<std::pair<uint16_t, uint16_t>> own_ports;
  // A port on the server's own addresses that clients may nevertheless
  // reach through the relay (a media server's socket); may be empty.
  // Called on every check that meets an own address.
  std::function<bool(uint16_t port)> open_own_port;
};

class PeerPolicy {
 public:
  PeerPolicy() = default;
  explicit PeerPolicy(PeerPolicyOptions options);

  // Whether the relay may send to `ip`:`port` (and keep a permission for
  // `ip`). Refused, in this order:
  //  - never a unicast peer: unspecified (0.0.0.0/8, ::), multicast
  //    (224.0.0.0/4, ff00::/8), limited broadcast;
  //  - loopback (127.0.0.0/8, ::1) unless allow_loopback, and then still at
  //    the own ports;
  //  - the server's own addresses;
  //  - special-purpose ranges not opened by `allow`: private (RFC 1918),
  //    shared (100.64.0.0/10), link-local (169.254.0.0/16, fe80::/10),
  //    IETF protocol assignments (192.0.0.0/24), documentation, the 6to4
  //    relay anycast, benchmarking (198.18.0.0/15, 2001:2::/48), reserved
  //    (240.0.0.0/4), unique local (fc00::/7), site-local (fec0::/10),
  //    discard-only (100::/64), local-use NAT64 (64:ff9b:1::/48), and IPv6
  //    outside global unicast (2000::/3).
  // IPv6 forms that carry an IPv4 address (IPv4-mapped, IPv4-compatible,
  // NAT64 64:ff9b::/96, 6to4 2002::/16, Teredo 2001::/32 with its server
  // and client addresses) are judged by the IPv4 addresses they carry.
  bool Allowed(const boost::asio::ip::address& ip, uint16_t port) const;

 private:
  bool OwnPort(uint16_t port) const;
  bool Opened(const boost::asio::ip::address& ip) const;
  bool Own(const boost::asio::ip::address& ip) const;

  PeerPolicyOptions options_;
};

// The addresses of this machine's interfaces (getifaddrs); empty when they
// cannot be read.
std::vector<boost::asio::ip::address> InterfaceAddresses();

}  // namespace kestrune::turnserver
