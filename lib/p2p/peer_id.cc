#include "lib/p2p/peer_id.h"

#include <sodium.h>

#include "lib/p2p/cid.h"
#include "lib/p2p/multiformats.h"

namespace kestrune::p2p {
namespace {

// Encoded keys up to this size are inlined with the identity multihash.
constexpr size_t kMaxInlineKeyLength = 42;
constexpr size_t kMaxIdentityDigest = 128;

}  // namespace

Result<Multihash> ParseMultihash(ByteView in) {
  ByteView rest = in;
  auto code = ConsumeUvarint(rest);
  auto len = code ? ConsumeUvarint(rest) : std::nullopt;
  if (!code || !len) return Error::Msg("multihash: bad varint");
  if (*len != rest.size()) return Error::Msg("multihash: length mismatch");
  if (*code == kMultihashIdentity) {
    // Any length: CIDs inline whole key texts.
  } else if (*code == kMultihashSha256) {
    if (*len != 32) return Error::Msg("multihash: sha2-256 digest must be 32 bytes");
  } else {
    return Error::Msg("multihash: unsupported hash function");
  }
  return Multihash{*code, rest};
}

PeerId PeerId::FromPublicKey(const PublicKey& key) {
  const kestrune::Bytes enc = key.Marshal();
  kestrune::Bytes mh;
  if (enc.size() <= kMaxInlineKeyLength) {
    AppendUvarint(mh, kMultihashIdentity);
    AppendUvarint(mh, enc.size());
    mh.insert(mh.end(), enc.begin(), enc.end());
  } else {
    AppendUvarint(mh, kMultihashSha256);
    AppendUvarint(mh, 32);
    const size_t off = mh.size();
    mh.resize(off + 32);
    crypto_hash_sha256(mh.data() + off, enc.data(), enc.size());
  }
  return PeerId(std::move(mh));
}

Result<PeerId> PeerId::FromBytes(ByteView multihash) {
  auto mh = ParseMultihash(multihash);
  if (!mh) return mh.error().Wrap("peer id");
  if (mh->code == kMultihashIdentity && (mh->digest.empty() || mh->digest.size() > kMaxIdentityDigest)) {
    return Error::Msg("peer id: bad identity digest length");
  }
  return PeerId(kestrune::Bytes(multihash.begin(), multihash.end()));
}

Result<PeerId> PeerId::Parse(std::string_view text) {
  if (text.empty()) return Error::Msg("peer id: empty");
  // Legacy base58btc multihash: "Qm…" (sha2-256) or "1…" (identity).
  if (text.front() == 'Q' || text.front() == '1') {
    auto raw = Base58Decode(text);
    if (!raw) return raw.error().Wrap("peer id");
    return FromBytes(*raw);
  }
  auto cid = Cid::Parse(text);
  if (!cid) return cid.error().Wrap("peer id");
  if (cid->Codec() != kCodecLibp2pKey) return Error::Msg("peer id: cid codec is not libp2p-key");
  return FromBytes(cid->Multihash());
}

std::string PeerId::ToString() const { return Base58Encode(mh_); }

std::string PeerId::ToCidString() const {
  kestrune::Bytes b;
  AppendUvarint(b, 1);
  AppendUvarint(b, kCodecLibp2pKey);
  b.insert(b.end(), mh_.begin(), mh_.end());
  return "b" + Base32LowerEncode(b);
}

Result<PublicKey> PeerId::ExtractPublicKey() const {
  auto mh = ParseMultihash(mh_);
  if (!mh) return mh.error();
  if (mh->code != kMultihashIdentity) return Error::Msg("peer id does not inline its public key");
  return PublicKey::Unmarshal(mh->digest);
}

bool PeerId::MatchesPublicKey(const PublicKey& key) const { return FromPublicKey(key) == *this; }

}  // namespace kestrune::p2p
