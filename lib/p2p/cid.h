#pragma once

#include <string>
#include <string_view>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

namespace kestrune::p2p {

// Cid is a content identifier, version 1: <varint 1><varint codec><multihash>.
// The system names its provider keys with the raw codec over an identity
// multihash of a key text: 01 55 00 <varint len> <text>, so no hashing is
// involved and every node derives the same bytes from the same text.
class Cid {
 public:
  // CIDv1, codec raw (0x55), identity multihash of `data`.
  static Cid RawIdentity(ByteView data);
  static Cid RawIdentity(std::string_view text) { return RawIdentity(AsBytes(text)); }

  // Parses binary CIDv1 (CIDv0 — a bare sha2-256 multihash — is not used here
  // and is refused).
  static Result<Cid> FromBytes(ByteView encoded);
  // Parses the multibase text: 'b' base32 lower (also 'B' upper) or 'z'
  // base58btc.
  static Result<Cid> Parse(std::string_view text);

  const kestrune::Bytes& Raw() const { return bytes_; }
  uint64_t Codec() const { return codec_; }
  uint64_t MultihashCode() const { return mh_code_; }
  ByteView Multihash() const { return ByteView(bytes_).subspan(mh_offset_); }
  ByteView Digest() const { return ByteView(bytes_).subspan(digest_offset_); }
  // Canonical text: "b" + base32 lower, no padding.
  std::string ToString() const;

  friend bool operator==(const Cid& a, const Cid& b) { return a.bytes_ == b.bytes_; }

 private:
  Cid() = default;
  kestrune::Bytes bytes_;
  uint64_t codec_ = 0;
  uint64_t mh_code_ = 0;
  size_t mh_offset_ = 0;
  size_t digest_offset_ = 0;
};

}  // namespace kestrune::p2p
