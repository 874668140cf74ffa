/*
 * Decides which addresses and ports a relay may send to, and parses the ranges an operator opens.
 * Allowed first looks for IPv4 addresses carried inside an IPv6 one, sorts each address to be
 * judged into a Kind, and weighs that kind against the options. The constructor normalises and
 * sorts the own addresses, which the binary search in Own depends on. Parsed ranges reach the
 * decision through PeerPolicyOptions::allow and are matched by prefix.
 */
#include "lib/turnserver/peer_policy.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "lib/log/log.h"

namespace kestrune::turnserver {
namespace {

namespace ip = boost::asio::ip;
using V6Bytes = ip::address_v6::bytes_type;

enum class Kind {
  kNever,     // no unicast peer lives here
  kLoopback,  // this machine
  kSpecial,   // not reachable on the internet: closed unless opened
  kGlobal,
};

struct Range4 {
  uint32_t base;
  unsigned prefix;
};

constexpr uint32_t V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

// IPv4 special-purpose ranges (RFC 6890 and its registry) that are no
// relay peer unless an operator opens them.
constexpr Range4 kSpecial4[] = {
    {V4(10, 0, 0, 0), 8},       // private
    {V4(100, 64, 0, 0), 10},    // shared address space (carrier-grade NAT)
    {V4(169, 254, 0, 0), 16},   // link-local, with the cloud metadata endpoint
    {V4(172, 16, 0, 0), 12},    // private
    {V4(192, 0, 0, 0), 24},     // IETF protocol assignments
    {V4(192, 0, 2, 0), 24},     // documentation
    {V4(192, 88, 99, 0), 24},   // 6to4 relay anycast (deprecated)
    {V4(192, 168, 0, 0), 16},   // private
    {V4(198, 18, 0, 0), 15},    // benchmarking
    {V4(198, 51, 100, 0), 24},  // documentation
    {V4(203, 0, 113, 0), 24},   // documentation
    {V4(240, 0, 0, 0), 4},      // reserved
};

bool In4(uint32_t a, const Range4& r) { return r.prefix == 0 || (a >> (32 - r.prefix)) == (r.base >> (32 - r.prefix)); }

Kind Classify4(const ip::address_v4& addr) {
  const uint32_t a = addr.to_uint();
  if (a >> 24 == 0) return Kind::kNever;  // 0.0.0.0/8
  if (a >> 24 == 127) return Kind::kLoopback;
  if (a >> 28 == 0xE) return Kind::kNever;  // multicast 224.0.0.0/4
  if (a == 0xFFFFFFFF) return Kind::kNever;  // limited broadcast
  for (const Range4& r : kSpecial4) {
    if (In4(a, r)) return Kind::kSpecial;
  }
  return Kind::kGlobal;
}

struct Range6 {
  V6Bytes base;
  unsigned prefix;
};

// Compares whole bytes first, then the leftover bits under a mask: a /20 takes two bytes and the
// mask 0xF0. The early return for rest == 0 also keeps a full-length prefix from reading one byte
// past the end.
bool PrefixEqual(const uint8_t* a, const uint8_t* b, unsigned prefix) {
  const unsigned whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Bytes left out of a base are zero, so the /64 entry compares 01 00 and then six zero bytes.
const Range6 kSpecial6[] = {
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // local-use NAT64
    {{0x01, 0x00}, 64},                          // discard-only
    {{0x20, 0x01, 0x00, 0x02}, 48},              // benchmarking
    {{0x20, 0x01, 0x0d, 0xb8}, 32},              // documentation
    {{0x3f, 0xff}, 20},                          // documentation
    {{0xfc}, 7},                                 // unique local
    {{0xfe, 0x80}, 10},                          // link-local
    {{0xfe, 0xc0}, 10},                          // site-local (deprecated)
};

Kind Classify6(const ip::address_v6& addr) {
  const V6Bytes b = addr.to_bytes();
  if (addr.is_unspecified()) return Kind::kNever;
  if (addr.is_loopback()) return Kind::kLoopback;
  if (b[0] == 0xFF) return Kind::kNever;  // multicast ff00::/8
  for (const Range6& r : kSpecial6) {
    if (PrefixEqual(b.data(), r.base.data(), r.prefix)) return Kind::kSpecial;
  }
  // Tests the top three bits: 0x2a & 0xE0 is 0x20 and counts as global, while 0x40 & 0xE0 is 0x40
  // and does not.
  if ((b[0] & 0xE0) != 0x20) return Kind::kSpecial;  // outside global unicast 2000::/3
  return Kind::kGlobal;
}

// Reads four bytes starting at `at`, which may be 12 at most, and XORs each one with `flip`.
ip::address_v4 V4At(const V6Bytes& b, size_t at, uint8_t flip = 0) {
  return ip::address_v4({static_cast<uint8_t>(b[at] ^ flip), static_cast<uint8_t>(b[at + 1] ^ flip),
                         static_cast<uint8_t>(b[at + 2] ^ flip), static_cast<uint8_t>(b[at + 3] ^ flip)});
}

// The IPv4 addresses an IPv6 address stands for, in the forms that carry
// them; none for any other address.
std::vector<ip::address_v4> Embedded(const ip::address_v6& addr) {
  const V6Bytes b = addr.to_bytes();
  const auto zeros = [&](size_t from, size_t to) {
    return std::all_of(b.begin() + from, b.begin() + to, [](uint8_t x) { return x == 0; });
  };
  if (zeros(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return {V4At(b, 12)};  // IPv4-mapped
  if (zeros(0, 12)) return {V4At(b, 12)};  // IPv4-compatible (:: and ::1 are judged before)
  static constexpr uint8_t kNat64[] = {0x00, 0x64, 0xff, 0x9b};
  if (std::equal(std::begin(kNat64), std::end(kNat64), b.begin()) && zeros(4, 12)) return {V4At(b, 12)};
  // 2002:c0a8:101::1 holds c0 a8 01 01 in bytes 2 to 5, which is 192.168.1.1.
  if (b[0] == 0x20 && b[1] == 0x02) return {V4At(b, 2)};  // 6to4
  // Teredo: the server's address, then the client's with every bit flipped.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return {V4At(b, 4), V4At(b, 12, 0xFF)};
  return {};
}

// Rebuilds an IPv6 address from its bytes to drop the scope id, which takes part in comparisons:
// fe80::1 with a scope would not equal the same address without one.
ip::address Unscoped(const ip::address& a) {
  if (a.is_v4()) return a;
  return ip::address_v6(a.to_v6().to_bytes());
}

}  // namespace

bool PeerRange::Contains(const ip::address& ip) const {
  if (ip.is_v4() != base.is_v4()) return false;
  if (ip.is_v4()) return PrefixEqual(ip.to_v4().to_bytes().data(), base.to_v4().to_bytes().data(), prefix);
  return PrefixEqual(ip.to_v6().to_bytes().data(), base.to_v6().to_bytes().data(), prefix);
}

Result<PeerRange> ParsePeerRange(std::string_view text) {
  auto bad = [&](std::string_view why) { return Error::Msg(fmt::format("peer range {}: {}", log::Quote(text), why)); };
  const size_t slash = text.find('/');
  const std::string addr_text(text.substr(0, slash));
  boost::system::error_code ec;
  const ip::address addr = ip::make_address(addr_text, ec);
  // make_address accepts a scope such as fe80::1%eth0, but a range has no place to keep one.
  if (ec || addr_text.find('%') != std::string::npos) return bad("not an IP address");
  const unsigned bits = addr.is_v4() ? 32 : 128;
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view p = text.substr(slash + 1);
    auto [end, perr] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    if (p.empty() || perr != std::errc() || end != p.data() + p.size() || prefix > bits) {
      return bad(fmt::format("prefix length must be 0 to {}", bits));
    }
  }
  PeerRange r;
  r.prefix = prefix;
  auto clear = [&](auto bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      // Counts how many leading bits of byte i belong to the prefix. For fd00::1/7 the first byte
      // keeps 7, giving mask 0xFE and 0xfc, and every later byte keeps 0 and is cleared.
      const unsigned keep = std::clamp<int>(static_cast<int>(prefix) - static_cast<int>(8 * i), 0, 8);
      bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    }
    return bytes;
  };
  if (addr.is_v4()) {
    r.base = ip::address_v4(clear(addr.to_v4().to_bytes()));
  } else {
    r.base = ip::address_v6(clear(addr.to_v6().to_bytes()));
  }
  return r;
}

Result<std::vector<PeerRange>> ParsePeerRanges(std::string_view text) {
  std::vector<PeerRange> out;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // Blank text has to be caught here, because the loop would report it as an empty entry.
  if (trim(text).empty()) return out;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    if (entry.empty()) return Error::Msg("peer ranges: empty entry");
    auto r = ParsePeerRange(entry);
    if (!r) return r.error();
    out.push_back(*r);
    if (comma == std::string_view::npos) return out;
    // After a trailing comma the remaining text is empty, so the next round refuses it as an empty
    // entry.
    text.remove_prefix(comma + 1);
  }
}

PeerPolicy::PeerPolicy(PeerPolicyOptions options) : options_(std::move(options)) {
  auto& own = options_.own_addresses;
  for (auto& a : own) a = Unscoped(a);
  // Loopback goes by allow_loopback and the own ports instead, and unspecified addresses are
  // refused by kind.
  std::erase_if(own, [](const ip::address& a) { return a.is_loopback() || a.is_unspecified(); });
  std::sort(own.begin(), own.end());
  own.erase(std::unique(own.begin(), own.end()), own.end());
}

bool PeerPolicy::OwnPort(uint16_t port) const {
  return std::any_of(options_.own_ports.begin(), options_.own_ports.end(),
                     [&](const auto& r) { return port >= r.first && port <= r.second; });
}

bool PeerPolicy::Opened(const ip::address& ip) const {
  return std::any_of(options_.allow.begin(), options_.allow.end(), [&](const PeerRange& r) { return r.Contains(ip); });
}

bool PeerPolicy::Own(const ip::address& ip) const {
  return std::binary_search(options_.own_addresses.begin(), options_.own_addresses.end(), Unscoped(ip));
}

bool PeerPolicy::Allowed(const ip::address& ip, uint16_t port) const {
  // `judged` is the address whose kind decides; `written` the peer address
  // as the client wrote it (the same but for IPv6 forms carrying IPv4).
  auto judge = [&](const ip::address& judged, Kind kind, const ip::address& written) {
    switch (kind) {
      case Kind::kNever:
        return false;
      case Kind::kLoopback:
        return options_.allow_loopback && !OwnPort(port);
      case Kind::kSpecial:
      case Kind::kGlobal:
        break;
    }
    // An empty open_own_port means refusal; calling an empty std::function would throw.
    if (Own(judged) || Own(written)) return options_.open_own_port && options_.open_own_port(port);
    return kind == Kind::kGlobal || Opened(judged) || Opened(written);
  };
  if (ip.is_v4()) return judge(ip, Classify4(ip.to_v4()), ip);
  const ip::address_v6 v6 = ip.to_v6();
  if (v6.is_unspecified() || v6.is_loopback()) return judge(ip, Classify6(v6), ip);
  const auto carried = Embedded(v6);
  if (carried.empty()) return judge(ip, Classify6(v6), ip);
  return std::all_of(carried.begin(), carried.end(),
                     [&](const ip::address_v4& v4) { return judge(v4, Classify4(v4), ip); });
}

std::vector<ip::address> InterfaceAddresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // sin_addr is in network byte order, while address_v4 takes an integer in host order.
      out.push_back(ip::address_v4(ntohl(sa->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      V6Bytes b;
      std::memcpy(b.data(), sa->sin6_addr.s6_addr, b.size());
      out.push_back(ip::address_v6(b));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace kestrune::turnserver
