#pragma once

// The pubsub wire format: one RPC protobuf per length-prefixed frame.
//
//   RPC     { repeated SubOpts subscriptions = 1; repeated Message publish = 2;
//             optional ControlMessage control = 3; }
//   SubOpts { optional bool subscribe = 1; optional string topicid = 2; }
//   Message { optional bytes from = 1; optional bytes data = 2;
//             optional bytes seqno = 3; required string topic = 4;
//             optional bytes signature = 5; optional bytes key = 6; }
//   ControlMessage { repeated IHave ihave = 1; repeated IWant iwant = 2;
//                    repeated Graft graft = 3; repeated Prune prune = 4;
//                    repeated IDontWant idontwant = 5 (ignored); }
//   IHave { optional string topicID = 1; repeated bytes messageIDs = 2; }
//   IWant { repeated bytes messageIDs = 1; }
//   Graft { optional string topicID = 1; }
//   Prune { optional string topicID = 1; repeated PeerInfo peers = 2;
//           optional uint64 backoff = 3; }
//   PeerInfo { optional bytes peerID = 1; optional bytes signedPeerRecord = 2; }
//
// Message fields keep their presence: a signature covers the encoding of the
// fields the author set, empty ones included, so a message re-encodes to the
// bytes it was signed over. Pure functions, no I/O; malformed input is an
// error value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

namespace kestrune::pubsub {

struct SubOpts {
  bool subscribe = false;
  std::string topic;
  friend bool operator==(const SubOpts&, const SubOpts&) = default;
};

struct WireMessage {
  std::optional<Bytes> from;
  std::optional<Bytes> data;
  std::optional<Bytes> seqno;
  std::optional<std::string> topic;
  std::optional<Bytes> signature;
  std::optional<Bytes> key;

  // The protobuf encoding, fields in numeric order; without signature and
  // key when `with_auth` is false (the signed form).
  Bytes Encode(bool with_auth = true) const;
  static Result<WireMessage> Decode(ByteView in);
  friend bool operator==(const WireMessage&, const WireMessage&) = default;
};

struct IHave {
  std::string topic;
  std::vector<Bytes> ids;
  friend bool operator==(const IHave&, const IHave&) = default;
};
struct IWant {
  std::vector<Bytes> ids;
  friend bool operator==(const IWant&, const IWant&) = default;
};
struct Graft {
  std::string topic;
  friend bool operator==(const Graft&, const Graft&) = default;
};
struct Prune {
  std::string topic;
  std::vector<Bytes> peers;  // peer-exchange ids, kept only to re-encode
  std::optional<uint64_t> backoff_seconds;
  friend bool operator==(const Prune&, const Prune&) = default;
};

struct Control {
  std::vector<IHave> ihave;
  std::vector<IWant> iwant;
  std::vector<Graft> graft;
  std::vector<Prune> prune;
  bool Empty() const { return ihave.empty() && iwant.empty() && graft.empty() && prune.empty(); }
  friend bool operator==(const Control&, const Control&) = default;
};

struct Rpc {
  std::vector<SubOpts> subscriptions;
  std::vector<WireMessage> publish;
  std::optional<Control> control;

  bool Empty() const { return subscriptions.empty() && publish.empty() && (!control || control->Empty()); }
  Bytes Encode() const;
  static Result<Rpc> Decode(ByteView in);
  friend bool operator==(const Rpc&, const Rpc&) = default;
};

// uvarint length ‖ RPC.
Bytes EncodeFramed(const Rpc& rpc);

// Splits a byte stream into frame bodies; a body over `max_frame` is refused
// before it is buffered.
class FrameReader {
 public:
  explicit FrameReader(size_t max_frame) : max_(max_frame) {}
  enum class State : uint8_t { kFrame, kNeedMore, kTooLarge, kBadLength };
  void Feed(ByteView bytes);
  // kFrame: `out` holds the next body. kTooLarge and kBadLength are final.
  State Next(Bytes& out);
  bool Empty() const { return pos_ == buf_.size(); }

 private:
  size_t max_;
  Bytes buf_;
  size_t pos_ = 0;  // start of unread bytes in buf_
};

}  // namespace kestrune::pubsub
