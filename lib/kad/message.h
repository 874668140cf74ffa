#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

// The Kademlia wire messages libp2p kad-dht peers exchange:
//
//   message Record  { bytes key = 1; bytes value = 2; string timeReceived = 5; }
//   message Message {
//     enum MessageType { PUT_VALUE = 0; GET_VALUE = 1; ADD_PROVIDER = 2;
//                        GET_PROVIDERS = 3; FIND_NODE = 4; PING = 5; }
//     enum ConnectionType { NOT_CONNECTED = 0; CONNECTED = 1; CAN_CONNECT = 2; CANNOT_CONNECT = 3; }
//     message Peer { bytes id = 1; repeated bytes addrs = 2; ConnectionType connection = 3; }
//     MessageType type = 1; int32 clusterLevelRaw = 10; bytes key = 2;
//     Record record = 3; repeated Peer closerPeers = 8; repeated Peer providerPeers = 9;
//   }
//
// Each message travels as an unsigned-varint length followed by its bytes.
// Pure functions; nothing here does I/O.
namespace kestrune::kad {

enum class MessageType : uint8_t { kPutValue = 0, kGetValue = 1, kAddProvider = 2, kGetProviders = 3, kFindNode = 4, kPing = 5 };
enum class ConnectionType : uint8_t { kNotConnected = 0, kConnected = 1, kCanConnect = 2, kCannotConnect = 3 };

struct Record {
  Bytes key;
  Bytes value;
  std::string time_received;  // RFC 3339, as the sender wrote it
  friend bool operator==(const Record&, const Record&) = default;
};

struct PeerInfo {
  Bytes id;                  // peer ID bytes (a multihash)
  std::vector<Bytes> addrs;  // binary multiaddrs
  ConnectionType connection = ConnectionType::kNotConnected;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct Message {
  MessageType type = MessageType::kPing;
  int32_t cluster_level_raw = 0;
  Bytes key;
  std::optional<Record> record;
  std::vector<PeerInfo> closer_peers;
  std::vector<PeerInfo> provider_peers;
  friend bool operator==(const Message&, const Message&) = default;

  Bytes Encode() const;
  // Refuses malformed protobuf, unknown message types and more than
  // kMaxPeers peers or kMaxAddrs addresses per peer.
  static Result<Message> Decode(ByteView encoded);
};

inline constexpr size_t kMaxPeers = 256;
inline constexpr size_t kMaxAddrs = 64;

// Length prefix + message.
Bytes EncodeFramed(const Message& m);

// Splits length-prefixed messages out of a byte stream. Feed what arrives,
// then take messages until Next says it needs more.
class FrameReader {
 public:
  explicit FrameReader(size_t max_message) : max_(max_message) {}
  enum class State : uint8_t { kMessage, kNeedMore, kTooLarge, kBadLength };
  void Feed(ByteView bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // kMessage: `out` holds the next message body.
  State Next(Bytes& out);
  bool Empty() const { return buf_.empty(); }

 private:
  size_t max_;
  Bytes buf_;
};

}  // namespace kestrune::kad
