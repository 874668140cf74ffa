/*
 * Tracks which peer addresses are permitted and which channel number stands for which peer, each
 * with an expiry time. The lookups change nothing and test expiry themselves, so their answers do
 * not depend on when Sweep last ran. channels_ holds the bindings and by_peer_ the reverse index,
 * so the two must change together.
 */
#include "lib/turnserver/allocation.h"

#include <algorithm>

namespace kestrune::turnserver {

bool PermissionTable::Permit(std::span<const boost::asio::ip::address> ips, TimePoint now) {
  std::erase_if(permissions_, [&](const auto& p) { return p.second <= now; });
  size_t fresh = 0;
  for (size_t i = 0; i < ips.size(); ++i) {
    // A repeated address counts once: {a, b, a} on an empty table gives fresh = 2.
    const bool seen =
        permissions_.contains(ips[i]) || std::find(ips.begin(), ips.begin() + i, ips[i]) != ips.begin() + i;
    if (!seen) ++fresh;
  }
  // Checked before the first write, which makes the call all or none.
  if (permissions_.size() + fresh > max_permissions_) return false;
  for (const auto& ip : ips) permissions_[ip] = now + kPermissionLifetime;
  return true;
}

bool PermissionTable::Permitted(const boost::asio::ip::address& ip, TimePoint now) const {
  auto it = permissions_.find(ip);
  return it != permissions_.end() && it->second > now;
}

PermissionTable::BindResult PermissionTable::Bind(uint16_t channel, const stun::Endpoint& peer, TimePoint now) {
  const PeerKey key{peer.ip, peer.port};
  // Entries in their cool-down still count, so a number or a peer is not
  // rebound elsewhere too soon.
  auto ch = channels_.find(channel);
  // A binding made at 0 s expires at 600 s and can be dropped from 900 s.
  if (ch != channels_.end() && ch->second.expires + kChannelCooldown <= now) {
    by_peer_.erase({ch->second.peer.ip, ch->second.peer.port});
    channels_.erase(ch);
    ch = channels_.end();
  }
  auto bp = by_peer_.find(key);
  if (bp != by_peer_.end()) {
    auto other = channels_.find(bp->second);
    if (other != channels_.end() && other->second.expires + kChannelCooldown <= now) {
      // This can't be the entry ch points to, which the block above would have erased, so ch stays
      // valid.
      channels_.erase(other);
      by_peer_.erase(bp);
      bp = by_peer_.end();
    }
  }
  if (ch != channels_.end() && !(ch->second.peer == peer)) return BindResult::kConflict;
  if (bp != by_peer_.end() && bp->second != channel) return BindResult::kConflict;
  // A refresh adds no entry, so it passes even when the table is full.
  if (ch == channels_.end() && channels_.size() >= max_channels_) return BindResult::kFull;
  const boost::asio::ip::address ip = peer.ip;
  // Done before the channel writes, so a full permission table leaves no new binding behind.
  if (!Permit(std::span(&ip, 1), now)) return BindResult::kFull;
  channels_[channel] = Channel{peer, now + kChannelLifetime};
  by_peer_[key] = channel;
  return BindResult::kOk;
}

std::optional<stun::Endpoint> PermissionTable::ChannelPeer(uint16_t channel, TimePoint now) const {
  auto it = channels_.find(channel);
  if (it == channels_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.peer;
}

std::optional<uint16_t> PermissionTable::PeerChannel(const stun::Endpoint& peer, TimePoint now) const {
  auto it = by_peer_.find({peer.ip, peer.port});
  if (it == by_peer_.end()) return std::nullopt;
  auto ch = channels_.find(it->second);
  if (ch == channels_.end() || ch->second.expires <= now) return std::nullopt;
  return it->second;
}

void PermissionTable::Sweep(TimePoint now) {
  std::erase_if(permissions_, [&](const auto& p) { return p.second <= now; });
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->second.expires + kChannelCooldown <= now) {
      // The key is read from the channel entry, so this must precede its erasure.
      by_peer_.erase({it->second.peer.ip, it->second.peer.port});
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kestrune::turnserver
