#pragma once

#include <compare>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/p2p/keys.h"

namespace kestrune::p2p {

// Multihash function codes used by peer IDs and CIDs.
inline constexpr uint64_t kMultihashIdentity = 0x00;
inline constexpr uint64_t kMultihashSha256 = 0x12;

// Multicodec codes of the CIDs we build or parse.
inline constexpr uint64_t kCodecRaw = 0x55;
inline constexpr uint64_t kCodecLibp2pKey = 0x72;

// A parsed multihash: <varint code><varint length><digest>.
struct Multihash {
  uint64_t code = 0;
  ByteView digest;  // points into the parsed buffer
};
// Parses exactly one multihash covering all of `in`. Only identity and
// sha2-256 (32-byte digest) are accepted.
Result<Multihash> ParseMultihash(ByteView in);

// PeerId is the multihash of a peer's marshalled public key: the identity
// multihash when the encoded key is at most 42 bytes (Ed25519: 00 24 ‖ 36
// bytes of protobuf, text "12D3KooW…"), otherwise sha2-256 ("Qm…").
class PeerId {
 public:
  PeerId() = default;

  static PeerId FromPublicKey(const PublicKey& key);
  // Validates the multihash; an identity digest (an inlined key) may be at
  // most 128 bytes, well above any key that gets inlined.
  static Result<PeerId> FromBytes(ByteView multihash);
  // Accepts the base58btc text of the multihash and the CIDv1 form
  // (multibase base32 'b…' or base58btc 'z…', codec libp2p-key 0x72).
  static Result<PeerId> Parse(std::string_view text);

  const kestrune::Bytes& Raw() const { return mh_; }
  std::string ToString() const;       // base58btc
  std::string ToCidString() const;    // "b" + base32(01 72 ‖ multihash)
  bool Empty() const { return mh_.empty(); }

  // The public key inlined in an identity multihash.
  Result<PublicKey> ExtractPublicKey() const;
  bool MatchesPublicKey(const PublicKey& key) const;

  friend bool operator==(const PeerId& a, const PeerId& b) { return a.mh_ == b.mh_; }
  friend auto operator<=>(const PeerId& a, const PeerId& b) { return a.mh_ <=> b.mh_; }

 private:
  explicit PeerId(kestrune::Bytes mh) : mh_(std::move(mh)) {}
  kestrune::Bytes mh_;
};

}  // namespace kestrune::p2p

template <>
struct std::hash<kestrune::p2p::PeerId> {
  size_t operator()(const kestrune::p2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>{}(kestrune::AsText(id.Raw()));
  }
};
