#include "lib/p2p/identify.h"

#include "lib/p2p/multiformats.h"
#include "lib/p2p/protobuf.h"

namespace kestrune::p2p::identify {
namespace {

// Caps on repeated fields: a peer that lists more is not one we talk to.
constexpr size_t kMaxRepeated = 512;

void AppendString(Bytes& out, uint32_t field, std::string_view s) { AppendBytesField(out, field, AsBytes(s)); }

}  // namespace

Bytes Message::Encode() const {
  Bytes out;
  if (public_key) AppendBytesField(out, 1, *public_key);
  for (const auto& a : listen_addrs) AppendBytesField(out, 2, a);
  for (const auto& p : protocols) AppendString(out, 3, p);
  if (observed_addr) AppendBytesField(out, 4, *observed_addr);
  if (protocol_version) AppendString(out, 5, *protocol_version);
  if (agent_version) AppendString(out, 6, *agent_version);
  if (signed_peer_record) AppendBytesField(out, 8, *signed_peer_record);
  return out;
}

Result<Message> Message::Decode(ByteView encoded) {
  Message m;
  ProtoReader r(encoded);
  ProtoField f;
  while (r.Next(f)) {
    if (f.wire != 2) continue;  // every field we know is length-delimited
    Bytes value(f.bytes.begin(), f.bytes.end());
    switch (f.number) {
      case 1: m.public_key = std::move(value); break;
      case 2:
        if (m.listen_addrs.size() >= kMaxRepeated) return Error::Msg("identify: too many listen addresses");
        m.listen_addrs.push_back(std::move(value));
        break;
      case 3:
        if (m.protocols.size() >= kMaxRepeated) return Error::Msg("identify: too many protocols");
        m.protocols.emplace_back(AsText(f.bytes));
        break;
      case 4: m.observed_addr = std::move(value); break;
      case 5: m.protocol_version = std::string(AsText(f.bytes)); break;
      case 6: m.agent_version = std::string(AsText(f.bytes)); break;
      case 8: m.signed_peer_record = std::move(value); break;
      default: break;
    }
  }
  if (r.Failed()) return Error::Msg("identify: malformed message");
  return m;
}

Bytes EncodeDelimited(const Message& m) {
  Bytes body = m.Encode();
  Bytes out;
  AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace kestrune::p2p::identify
