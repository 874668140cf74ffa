#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/p2p/peer_id.h"

namespace kestrune::p2p {

// Protocol codes from the multicodec table.
enum class MaProto : uint32_t {
  kIp4 = 4,
  kTcp = 6,
  kDns = 53,
  kDns4 = 54,
  kDns6 = 55,
  kIp6 = 41,
  kUdp = 273,
  kP2p = 421,
};

struct MaComponent {
  MaProto proto;
  Bytes value;  // binary value without its length prefix
  friend bool operator==(const MaComponent&, const MaComponent&) = default;
};

// Where a TCP multiaddr points: a literal IP or a DNS name, and a port.
struct TcpTarget {
  std::string host;  // dotted IPv4, IPv6 text or DNS name
  uint16_t port = 0;
  bool is_dns = false;
  int family = 0;  // 4 or 6 for literals and dns4/dns6, 0 for dns
};

// Multiaddr holds a validated address. Binary form: for each component
// <varint code><value>, where value is 4 bytes (ip4), 16 (ip6), 2 big-endian
// (tcp, udp) or <varint length><bytes> (dns*, p2p: the peer ID multihash).
// Text form: "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooW…".
class Multiaddr {
 public:
  Multiaddr() = default;

  static Result<Multiaddr> Parse(std::string_view text);
  static Result<Multiaddr> FromBytes(ByteView encoded);
  static Multiaddr FromComponents(std::vector<MaComponent> components);
  // "/ip4/a.b.c.d/tcp/port" or "/ip6/…/tcp/port" from a literal address text.
  static Result<Multiaddr> FromTcp(std::string_view ip, uint16_t port);

  const std::vector<MaComponent>& Components() const { return components_; }
  bool Empty() const { return components_.empty(); }
  Bytes ToBytes() const;
  std::string ToString() const;

  // Splits off a trailing /p2p/<id>: the transport part and the peer ID.
  std::pair<Multiaddr, std::optional<PeerId>> SplitP2p() const;
  // Appends /p2p/<id>.
  Multiaddr WithP2p(const PeerId& id) const;
  // The TCP target of /ip4|ip6|dns|dns4|dns6/…/tcp/… (optionally followed by
  // /p2p); nullopt for anything else.
  std::optional<TcpTarget> Tcp() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

 private:
  explicit Multiaddr(std::vector<MaComponent> c) : components_(std::move(c)) {}
  std::vector<MaComponent> components_;
};

}  // namespace kestrune::p2p
