#include "lib/kad/message.h"

#include "lib/p2p/keys.h"
#include "lib/p2p/multiformats.h"
#include "lib/p2p/protobuf.h"

namespace kestrune::kad {
namespace {

using p2p::AppendBytesField;
using p2p::AppendVarintField;
using p2p::ProtoField;
using p2p::ProtoReader;

Bytes EncodeRecord(const Record& r) {
  Bytes out;
  AppendBytesField(out, 1, r.key);
  AppendBytesField(out, 2, r.value);
  if (!r.time_received.empty()) AppendBytesField(out, 5, AsBytes(r.time_received));
  return out;
}

Bytes EncodePeer(const PeerInfo& p) {
  Bytes out;
  AppendBytesField(out, 1, p.id);
  for (const auto& a : p.addrs) AppendBytesField(out, 2, a);
  if (p.connection != ConnectionType::kNotConnected) AppendVarintField(out, 3, static_cast<uint64_t>(p.connection));
  return out;
}

Result<Record> DecodeRecord(ByteView in) {
  Record r;
  ProtoReader rd(in);
  ProtoField f;
  while (rd.Next(f)) {
    if (f.wire != 2) continue;
    switch (f.number) {
      case 1: r.key.assign(f.bytes.begin(), f.bytes.end()); break;
      case 2: r.value.assign(f.bytes.begin(), f.bytes.end()); break;
      case 5: r.time_received = std::string(AsText(f.bytes)); break;
      default: break;
    }
  }
  if (rd.Failed()) return Error::Msg("kad: malformed record");
  return r;
}

Result<PeerInfo> DecodePeer(ByteView in) {
  PeerInfo p;
  ProtoReader rd(in);
  ProtoField f;
  while (rd.Next(f)) {
    if (f.number == 1 && f.wire == 2) {
      p.id.assign(f.bytes.begin(), f.bytes.end());
    } else if (f.number == 2 && f.wire == 2) {
      if (p.addrs.size() >= kMaxAddrs) return Error::Msg("kad: too many addresses for one peer");
      p.addrs.emplace_back(f.bytes.begin(), f.bytes.end());
    } else if (f.number == 3 && f.wire == 0) {
      // Unknown connection types read as "not connected": the field is a hint.
      p.connection = f.varint <= 3 ? static_cast<ConnectionType>(f.varint) : ConnectionType::kNotConnected;
    }
  }
  if (rd.Failed()) return Error::Msg("kad: malformed peer");
  return p;
}

}  // namespace

Bytes Message::Encode() const {
  Bytes out;
  // proto3 leaves zero scalars out; PUT_VALUE (0) is then the absent type.
  if (type != MessageType::kPutValue) AppendVarintField(out, 1, static_cast<uint64_t>(type));
  if (!key.empty()) AppendBytesField(out, 2, key);
  if (record) AppendBytesField(out, 3, EncodeRecord(*record));
  for (const auto& p : closer_peers) AppendBytesField(out, 8, EncodePeer(p));
  for (const auto& p : provider_peers) AppendBytesField(out, 9, EncodePeer(p));
  if (cluster_level_raw != 0) {
    // int32: negative values are sign-extended to ten bytes.
    AppendVarintField(out, 10, static_cast<uint64_t>(static_cast<int64_t>(cluster_level_raw)));
  }
  return out;
}

Result<Message> Message::Decode(ByteView encoded) {
  Message m;
  m.type = MessageType::kPutValue;
  ProtoReader rd(encoded);
  ProtoField f;
  while (rd.Next(f)) {
    switch (f.number) {
      case 1:
        if (f.wire != 0) return Error::Msg("kad: bad type field");
        if (f.varint > static_cast<uint64_t>(MessageType::kPing)) return Error::Msg("kad: unknown message type");
        m.type = static_cast<MessageType>(f.varint);
        break;
      case 2:
        if (f.wire != 2) return Error::Msg("kad: bad key field");
        m.key.assign(f.bytes.begin(), f.bytes.end());
        break;
      case 3: {
        if (f.wire != 2) return Error::Msg("kad: bad record field");
        auto r = DecodeRecord(f.bytes);
        if (!r) return r.error();
        m.record = std::move(*r);
        break;
      }
      case 8:
      case 9: {
        if (f.wire != 2) return Error::Msg("kad: bad peer field");
        auto& list = f.number == 8 ? m.closer_peers : m.provider_peers;
        if (list.size() >= kMaxPeers) return Error::Msg("kad: too many peers");
        auto p = DecodePeer(f.bytes);
        if (!p) return p.error();
        list.push_back(std::move(*p));
        break;
      }
      case 10:
        if (f.wire == 0) m.cluster_level_raw = static_cast<int32_t>(static_cast<uint32_t>(f.varint));
        break;
      default: break;
    }
  }
  if (rd.Failed()) return Error::Msg("kad: malformed message");
  return m;
}

Bytes EncodeFramed(const Message& m) {
  const Bytes body = m.Encode();
  Bytes out;
  p2p::AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

FrameReader::State FrameReader::Next(Bytes& out) {
  auto len = p2p::ReadUvarint(buf_);
  if (len.status == p2p::VarintStatus::kNeedMore) return State::kNeedMore;
  if (len.status == p2p::VarintStatus::kInvalid) return State::kBadLength;
  if (len.value > max_) return State::kTooLarge;
  if (buf_.size() - len.size < len.value) return State::kNeedMore;
  const auto begin = buf_.begin() + static_cast<ptrdiff_t>(len.size);
  const auto end = begin + static_cast<ptrdiff_t>(len.value);
  out.assign(begin, end);
  buf_.erase(buf_.begin(), end);
  return State::kMessage;
}

}  // namespace kestrune::kad
