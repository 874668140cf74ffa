#pragma once

#include <boost/asio/ip/address.hpp>

namespace kestrune::turnserver {

// Whether the relay may send to (and take packets from) a peer at `ip`.
// Refused: loopback (127.0.0.0/8, ::1) unless `allow_loopback`, the
// unspecified ranges (0.0.0.0/8, ::), multicast (224.0.0.0/4, ff00::/8),
// the limited broadcast 255.255.255.255, and any of these IPv4 addresses
// written as IPv4-mapped (::ffff:a.b.c.d) or IPv4-compatible (::a.b.c.d)
// IPv6. Otherwise a client could use the relay to reach services that
// listen only on the server's own loopback interface.
bool PeerAllowed(const boost::asio::ip::address& ip, bool allow_loopback);

}  // namespace kestrune::turnserver
