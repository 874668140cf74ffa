#pragma once

// The ICE-lite side of a connection (RFC 8445 §2.5, §7.3): we never send
// checks, we answer the browser's. A request is valid when it is a Binding
// request whose USERNAME is "<our ufrag>:<their ufrag>", whose
// MESSAGE-INTEGRITY verifies under our password and which carries a
// FINGERPRINT. Consent (RFC 7675) lasts 30 s from the last valid check.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/encoding.h"
#include "lib/stun/stun.h"

namespace kestrune::webrtc {

inline constexpr std::chrono::seconds kConsentLifetime{30};

class IceLite {
 public:
  using Clock = std::chrono::steady_clock;

  IceLite(std::string local_ufrag, std::string local_pwd, std::string remote_ufrag,
          std::chrono::milliseconds consent_lifetime = kConsentLifetime);

  struct Outcome {
    Bytes response;          // empty: nothing to send (the datagram was dropped)
    bool nominated = false;  // the check carried USE-CANDIDATE
  };
  // A STUN datagram from `from`. Anything but a valid check is dropped.
  Outcome OnStun(ByteView datagram, const stun::Endpoint& from, Clock::time_point now);

  // The address media goes to: the last one nominated, while its consent
  // lasts.
  std::optional<stun::Endpoint> Selected(Clock::time_point now) const;
  // Whether `from` passed a check within the consent lifetime (DTLS and
  // SRTP from other addresses are dropped).
  bool Verified(const stun::Endpoint& from, Clock::time_point now) const;
  // A transport that was selected once and whose consent ran out.
  bool Dead(Clock::time_point now) const;
  bool EverSelected() const { return selected_.has_value(); }

 private:
  struct Address {
    stun::Endpoint endpoint;
    Clock::time_point last_valid;
  };
  Address* Find(const stun::Endpoint& ep);
  const Address* Find(const stun::Endpoint& ep) const;

  std::string local_ufrag_;
  std::string local_pwd_;
  std::string remote_ufrag_;
  std::string expected_username_;
  // Addresses that passed a check; browsers check from a handful at most.
  std::vector<Address> verified_;
  std::optional<stun::Endpoint> selected_;
  std::chrono::milliseconds consent_lifetime_;
};

}  // namespace kestrune::webrtc
