#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "lib/base/clock.h"
#include "lib/stun/stun.h"

namespace kestrune::turnserver {

using TimePoint = Clock::TimePoint;

inline constexpr std::chrono::seconds kPermissionLifetime{300};  // RFC 8656 §9
inline constexpr std::chrono::seconds kChannelLifetime{600};     // RFC 8656 §12
// After a channel binding expires, neither its number nor its peer may be
// bound to another for this long (RFC 8656 §12).
inline constexpr std::chrono::seconds kChannelCooldown{300};

// The permissions and channel bindings of one allocation, each table
// bounded. Pure state over an injected time; the server owns the sockets.
class PermissionTable {
 public:
  PermissionTable(size_t max_permissions, size_t max_channels)
      : max_permissions_(max_permissions), max_channels_(max_channels) {}

  // Installs or refreshes a permission for each address, all or none:
  // false when the new ones would not fit.
  bool Permit(std::span<const boost::asio::ip::address> ips, TimePoint now);
  bool Permitted(const boost::asio::ip::address& ip, TimePoint now) const;

  enum class BindResult {
    kOk,
    kConflict,  // the number is bound to another peer, or the peer to another number
    kFull,
  };
  // Binds (or refreshes) `channel` to `peer` and refreshes the peer's
  // permission, as ChannelBind does.
  BindResult Bind(uint16_t channel, const stun::Endpoint& peer, TimePoint now);
  // The live binding of a channel / of a peer.
  std::optional<stun::Endpoint> ChannelPeer(uint16_t channel, TimePoint now) const;
  std::optional<uint16_t> PeerChannel(const stun::Endpoint& peer, TimePoint now) const;

  // Drops expired permissions and channels past their cool-down.
  void Sweep(TimePoint now);

  size_t Permissions() const { return permissions_.size(); }
  size_t Channels() const { return channels_.size(); }

 private:
  using PeerKey = std::pair<boost::asio::ip::address, uint16_t>;
  struct Channel {
    stun::Endpoint peer;
    TimePoint expires;
  };
  size_t max_permissions_;
  size_t max_channels_;
  std::map<boost::asio::ip::address, TimePoint> permissions_;
  std::map<uint16_t, Channel> channels_;
  std::map<PeerKey, uint16_t> by_peer_;
};

}  // namespace kestrune::turnserver
