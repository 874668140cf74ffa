#pragma once

// Directory records of this module: the proof of work shared with user
// records, and channel handle records.
//
// A claimant keeps trying nonces until SHA-256(payload ‖ nonce) starts with
// enough zero bits, which makes claiming names in bulk expensive while
// checking stays one hash.
//
// A channel handle record binds a short public name to a channel id and is
// signed by the channel's creator:
//
//   {"handle":"news","channel_id":"…","creator_pub_key":"…",
//    "hn_multiaddrs":["/ip4/…/tcp/…/p2p/12D3KooW…"],"ts":N,
//    "pow_difficulty":22,"pow_nonce":"…","sig_b64":"…"}
//
//   signed:  sorted-key encoding of channel_id, creator_pub_key, handle,
//            pow_difficulty, pow_nonce, ts (integers in plain decimal)
//   work:    SHA-256(handle|channel_id|creator_pub_key|ts ‖ decoded pow_nonce)
//
// `hn_multiaddrs` is covered by neither: the node that registers a handle
// fills in where it can be reached. Anyone may therefore re-publish a valid
// record with other addresses; whoever follows them must check that what it
// fetches is the channel the record names.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/json/codec.h"

namespace kestrune::handles {

// True when SHA-256(payload ‖ nonce) has at least `difficulty` leading zero
// bits (whole zero bytes count 8, then the top zero bits of the first other
// byte). A difficulty of 0 or below always holds.
bool CheckPOW(ByteView payload, ByteView nonce, int difficulty);

// The refusals of Verify; their texts are also the reasons clients read.
inline constexpr ErrorId kErrBadFormat{"bad_format"};
inline constexpr ErrorId kErrEmptyAddrs{"empty_multiaddrs"};
inline constexpr ErrorId kErrBadPOW{"bad_pow"};
inline constexpr ErrorId kErrBadSig{"bad_sig"};
// A DHT key outside the directory's kinds (see validator.h).
inline constexpr ErrorId kErrUnknownNS{"unknown_namespace"};

// Fewest leading zero bits a handle record's proof of work may claim.
inline constexpr int kMinHandlePowDifficulty = 22;

// ^[a-z0-9_]{3,32}$
bool IsValidHandle(std::string_view handle);

struct ChannelHandleRecord {
  std::string handle;
  std::string channel_id;
  std::string creator_pub_key;
  std::vector<std::string> hn_multiaddrs;
  int64_t ts = 0;
  uint8_t pow_difficulty = 0;
  std::string pow_nonce;  // unpadded base64url
  std::string sig_b64;    // unpadded base64url, 64 bytes

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("handle", &ChannelHandleRecord::handle),
      json::Field("channel_id", &ChannelHandleRecord::channel_id),
      json::Field("creator_pub_key", &ChannelHandleRecord::creator_pub_key),
      json::Field("hn_multiaddrs", &ChannelHandleRecord::hn_multiaddrs),
      json::Field("ts", &ChannelHandleRecord::ts),
      json::Field("pow_difficulty", &ChannelHandleRecord::pow_difficulty),
      json::Field("pow_nonce", &ChannelHandleRecord::pow_nonce),
      json::Field("sig_b64", &ChannelHandleRecord::sig_b64));

  // The bytes the creator signs.
  [[nodiscard]] std::string Canonical() const;
  // The payload of the proof of work.
  [[nodiscard]] std::string PowPayload() const;
  // The first failing check decides: the handle's pattern, an empty channel
  // id or creator key (kErrBadFormat); no addresses (kErrEmptyAddrs); a
  // difficulty below 22, a nonce that is not unpadded base64url, too few
  // zero bits (kErrBadPOW); a creator key that is not the canonical text of
  // 32 bytes, a signature that does not decode or does not verify
  // (kErrBadSig).
  [[nodiscard]] Status Verify() const;

  friend bool operator==(const ChannelHandleRecord&, const ChannelHandleRecord&) = default;
};

}  // namespace kestrune::handles
