#include "lib/turnserver/peer_policy.h"

#include <algorithm>

namespace kestrune::turnserver {
namespace {

bool V4Allowed(const boost::asio::ip::address_v4& ip, bool allow_loopback) {
  const auto b = ip.to_bytes();
  if (b[0] == 0) return false;              // 0.0.0.0/8
  if (b[0] == 127) return allow_loopback;   // 127.0.0.0/8
  if ((b[0] & 0xF0) == 0xE0) return false;  // 224.0.0.0/4
  if (ip == boost::asio::ip::address_v4::broadcast()) return false;
  return true;
}

}  // namespace

bool PeerAllowed(const boost::asio::ip::address& ip, bool allow_loopback) {
  if (ip.is_v4()) return V4Allowed(ip.to_v4(), allow_loopback);
  const auto v6 = ip.to_v6();
  const auto b = v6.to_bytes();
  if (v6.is_unspecified()) return false;
  if (v6.is_loopback()) return allow_loopback;
  if (v6.is_multicast()) return false;
  // ::ffff:a.b.c.d and ::a.b.c.d carry an IPv4 address in their last four
  // bytes; judge them by it.
  const bool zero80 = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
  const bool mapped = zero80 && b[10] == 0xFF && b[11] == 0xFF;
  const bool compatible = zero80 && b[10] == 0 && b[11] == 0;
  if (mapped || compatible) {
    return V4Allowed(boost::asio::ip::address_v4({b[12], b[13], b[14], b[15]}), allow_loopback);
  }
  return true;
}

}  // namespace kestrune::turnserver
