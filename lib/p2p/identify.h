#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

// The identify message (libp2p identify document):
//   message Identify {
//     optional string protocolVersion = 5;  optional string agentVersion = 6;
//     optional bytes publicKey = 1;         repeated bytes listenAddrs = 2;
//     optional bytes observedAddr = 4;      repeated string protocols = 3;
//     optional bytes signedPeerRecord = 8;
//   }
// On the wire it is preceded by its length as an unsigned varint, and the
// sender closes the stream after it.
namespace kestrune::p2p::identify {

inline constexpr std::string_view kProtocolId = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocolId = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view kProtocolVersion = "ipfs/0.1.0";
// The largest identify message we read (js-libp2p sends at most 8 KiB).
inline constexpr size_t kMaxMessage = 64 * 1024;

struct Message {
  std::optional<std::string> protocol_version;
  std::optional<std::string> agent_version;
  std::optional<Bytes> public_key;
  std::vector<Bytes> listen_addrs;  // binary multiaddrs, validated by the reader
  std::optional<Bytes> observed_addr;
  std::vector<std::string> protocols;
  std::optional<Bytes> signed_peer_record;

  Bytes Encode() const;
  static Result<Message> Decode(ByteView encoded);
};

// <uvarint length><message>.
Bytes EncodeDelimited(const Message& m);

}  // namespace kestrune::p2p::identify
