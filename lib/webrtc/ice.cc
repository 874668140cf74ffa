/*
 * Answers connectivity checks and tracks which remote addresses have proved themselves. After
 * construction OnStun is the sole writer of state: a request that passes its tests refreshes the
 * sender in verified_, may set selected_, and gets a signed reply. Verified, Selected and Dead
 * work from that state and the caller's clock value, so no timer runs and a lapsed entry stays
 * until it is renewed or evicted.
 */
#include "lib/webrtc/ice.h"

#include <algorithm>

namespace kestrune::webrtc {
namespace {
// Remote addresses remembered per connection; the oldest gives way.
constexpr size_t kMaxVerified = 8;
}  // namespace

IceLite::IceLite(std::string local_ufrag, std::string local_pwd, std::string remote_ufrag,
                 std::chrono::milliseconds consent_lifetime)
    : local_ufrag_(std::move(local_ufrag)),
      local_pwd_(std::move(local_pwd)),
      remote_ufrag_(std::move(remote_ufrag)),
      consent_lifetime_(consent_lifetime) {
  expected_username_ = local_ufrag_ + ":" + remote_ufrag_;
}

IceLite::Outcome IceLite::OnStun(ByteView datagram, const stun::Endpoint& from, Clock::time_point now) {
  Outcome out;
  auto msg = stun::Message::Parse(datagram);
  if (!msg || msg->GetClass() != stun::Class::kRequest || msg->Method() != stun::method::kBinding) return out;
  if (!msg->HasFingerprint()) return out;
  const auto username = msg->GetText(stun::attr::kUsername);
  // A browser that has not yet seen our answer's ufrag cannot know it; the
  // remote half is checked only when the offer gave one.
  if (!username) return out;
  // The colon in the prefix matters: without it, a longer ufrag that merely begins with ours would
  // pass.
  if (remote_ufrag_.empty() ? !username->starts_with(local_ufrag_ + ":") : *username != expected_username_) return out;
  if (!msg->CheckIntegrity(AsBytes(local_pwd_))) return out;

  // State changes only from here on, so a dropped datagram renews nothing.
  Address* known = Find(from);
  if (known == nullptr) {
    if (verified_.size() == kMaxVerified) {
      auto oldest = std::min_element(verified_.begin(), verified_.end(),
                                     [](const Address& a, const Address& b) { return a.last_valid < b.last_valid; });
      verified_.erase(oldest);
    }
    verified_.push_back({from, now});
  } else {
    known->last_valid = now;
  }
  // A check without USE-CANDIDATE leaves the selection alone; a nomination from another address
  // replaces it.
  if (msg->Has(stun::attr::kUseCandidate)) {
    selected_ = from;
    out.nominated = true;
  }
  stun::Builder reply(stun::Class::kSuccess, stun::method::kBinding, msg->Transaction());
  reply.AddXorAddress(stun::attr::kXorMappedAddress, from);
  reply.AddIntegrity(AsBytes(local_pwd_));
  reply.AddFingerprint();
  out.response = std::move(reply).Take();
  return out;
}

IceLite::Address* IceLite::Find(const stun::Endpoint& ep) {
  auto it = std::find_if(verified_.begin(), verified_.end(), [&](const Address& a) { return a.endpoint == ep; });
  return it == verified_.end() ? nullptr : &*it;
}

const IceLite::Address* IceLite::Find(const stun::Endpoint& ep) const { return const_cast<IceLite*>(this)->Find(ep); }

bool IceLite::Verified(const stun::Endpoint& from, Clock::time_point now) const {
  const Address* a = Find(from);
  // The limit itself is outside: with 30 s, a check at 20 s counts until just before 50 s.
  return a != nullptr && now - a->last_valid < consent_lifetime_;
}

std::optional<stun::Endpoint> IceLite::Selected(Clock::time_point now) const {
  if (!selected_ || !Verified(*selected_, now)) return std::nullopt;
  return selected_;
}

// False before the first nomination, which EverSelected tells apart from a live selection.
bool IceLite::Dead(Clock::time_point now) const { return selected_.has_value() && !Verified(*selected_, now); }

}  // namespace kestrune::webrtc
