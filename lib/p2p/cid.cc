#include "lib/p2p/cid.h"

#include "lib/p2p/multiformats.h"
#include "lib/p2p/peer_id.h"

namespace kestrune::p2p {

Cid Cid::RawIdentity(ByteView data) {
  Cid c;
  AppendUvarint(c.bytes_, 1);
  AppendUvarint(c.bytes_, kCodecRaw);
  c.mh_offset_ = c.bytes_.size();
  AppendUvarint(c.bytes_, kMultihashIdentity);
  AppendUvarint(c.bytes_, data.size());
  c.digest_offset_ = c.bytes_.size();
  c.bytes_.insert(c.bytes_.end(), data.begin(), data.end());
  c.codec_ = kCodecRaw;
  c.mh_code_ = kMultihashIdentity;
  return c;
}

Result<Cid> Cid::FromBytes(ByteView encoded) {
  ByteView rest = encoded;
  auto version = ConsumeUvarint(rest);
  if (!version) return Error::Msg("cid: bad version varint");
  if (*version != 1) return Error::Msg("cid: only version 1 is supported");
  auto codec = ConsumeUvarint(rest);
  if (!codec) return Error::Msg("cid: bad codec varint");
  const size_t mh_offset = encoded.size() - rest.size();
  auto mh = ParseMultihash(rest);
  if (!mh) return mh.error().Wrap("cid");
  Cid c;
  c.bytes_.assign(encoded.begin(), encoded.end());
  c.codec_ = *codec;
  c.mh_code_ = mh->code;
  c.mh_offset_ = mh_offset;
  c.digest_offset_ = encoded.size() - mh->digest.size();
  return c;
}

Result<Cid> Cid::Parse(std::string_view text) {
  if (text.size() < 2) return Error::Msg("cid: text too short");
  Result<kestrune::Bytes> raw = Error::Msg("cid: unsupported multibase");
  switch (text.front()) {
    case 'b':
    case 'B': raw = Base32Decode(text.substr(1)); break;
    case 'z': raw = Base58Decode(text.substr(1)); break;
    default: break;
  }
  if (!raw) return raw.error().Wrap("cid");
  return FromBytes(*raw);
}

std::string Cid::ToString() const { return "b" + Base32LowerEncode(bytes_); }

}  // namespace kestrune::p2p
