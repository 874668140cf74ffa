#pragma once

// GossipSub v1.1 on the libp2p host: topics joined by name, messages
// published to and received from a topic's peers, wire-compatible with other
// libp2p implementations at their defaults (protocols "/meshsub/1.1.0",
// "/meshsub/1.0.0", and "/floodsub/1.0.0" for peers that only speak that).
//
// Every message we publish is signed by the host's key ("libp2p-pubsub:"
// prefix, strict signing: `from`, `seqno`, `signature`, and `key` where the
// peer ID does not carry it); every received message must carry a valid
// signature of its `from`. A message's identity is its author's public key
// (the key protobuf, as inlined in an Ed25519 peer ID or carried in `key`)
// followed by its `seqno`: the id other implementations use at their
// defaults, so that IHAVE and IWANT name the same messages on both sides.
//
// Thread-safety: every member may be called from any thread or executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/p2p/host.h"
#include "lib/p2p/peer_id.h"
#include "lib/p2p/stream.h"

namespace kestrune::pubsub {

using p2p::Duration;
using p2p::Task;

inline constexpr std::string_view kMeshsub11 = "/meshsub/1.1.0";
inline constexpr std::string_view kMeshsub10 = "/meshsub/1.0.0";
inline constexpr std::string_view kFloodsub = "/floodsub/1.0.0";

inline constexpr ErrorId kErrTopicExists{"topic already exists"};
inline constexpr ErrorId kErrTopicClosed{"topic is closed"};
inline constexpr ErrorId kErrTopicInUse{"topic has active subscriptions"};
inline constexpr ErrorId kErrSubscriptionCancelled{"subscription cancelled"};
inline constexpr ErrorId kErrRouterClosed{"pubsub router closed"};
inline constexpr ErrorId kErrMessageTooLarge{"message too large"};

struct Config {
  // Mesh degree: the target, the low and high marks, and the peers told of
  // recent messages (IHAVE) outside the mesh at each heartbeat.
  size_t d = 6;
  size_t d_lo = 4;
  size_t d_hi = 12;
  size_t d_lazy = 6;
  Duration heartbeat_interval = std::chrono::seconds(1);
  Duration heartbeat_initial_delay = std::chrono::milliseconds(100);
  // Message cache: windows kept, and the newest windows gossiped.
  size_t history_length = 5;
  size_t history_gossip = 3;
  // Message ids remembered for duplicate suppression.
  Duration seen_ttl = std::chrono::minutes(2);
  // A topic we publish to without joining keeps its fanout peers this long
  // after the last publication.
  Duration fanout_ttl = std::chrono::seconds(60);
  // After a PRUNE without a backoff of its own, no GRAFT to that peer in
  // that topic for this long.
  Duration prune_backoff = std::chrono::minutes(1);
  // Our own messages go to every peer in the topic, not only the mesh.
  bool flood_publish = true;
  // Largest RPC (and so message) read from or written to a peer.
  size_t max_message_size = size_t{1} << 20;

  // Per-peer limits. Outgoing RPCs queued for a peer beyond this drop the
  // peer (its streams are reset): a slow reader is not buffered without end.
  size_t max_queued_rpcs = 256;
  // Messages answered to one peer's IWANTs per heartbeat.
  size_t max_iwant_replies = 500;
  // Message ids taken from one peer's IHAVEs per heartbeat.
  size_t max_ihave_ids = 5000;
  // Topics a peer may be subscribed to; further subscriptions are ignored.
  size_t max_peer_topics = 1000;
  // Received messages waiting in one subscription; beyond, the newest is
  // dropped (and counted).
  size_t subscription_buffer = 1024;
};

// A message as delivered to subscribers.
struct Message {
  std::string topic;
  p2p::PeerId from;           // the origin (author) of the message
  p2p::PeerId received_from;  // the peer that handed it to us (us for our own)
  Bytes data;
  Bytes seqno;
  Bytes id;  // author's public-key protobuf ‖ seqno (see the top)
};

// What the router dropped or refused, for operators and tests.
struct Counters {
  uint64_t invalid_signature = 0;  // missing, malformed or wrong signatures
  uint64_t undecodable = 0;        // RPCs that did not parse (the stream is reset)
  uint64_t oversize = 0;           // RPCs over max_message_size
  uint64_t duplicates = 0;         // messages seen before
  uint64_t slow_peers_dropped = 0;
  uint64_t subscription_overflow = 0;
  // What flowed, for tests and operators.
  uint64_t published = 0;        // our own messages signed and sent
  uint64_t received = 0;         // new, valid messages from peers
  uint64_t forwarded = 0;        // copies of received messages relayed to mesh peers
  uint64_t ihave_sent = 0;       // message ids we announced in IHAVE
  uint64_t iwant_sent = 0;       // message ids we asked for in IWANT
  uint64_t iwant_answered = 0;   // messages sent in answer to a peer's IWANT
  uint64_t graft_received = 0;
  uint64_t prune_received = 0;
};

// Messages of one topic for one local reader, in arrival order. The router
// hands our own publications back too (check `from`).
class Subscription {
 public:
  virtual ~Subscription() = default;
  // The next message; kErrSubscriptionCancelled after Cancel, and
  // kErrRouterClosed once the router closed. Any executor.
  virtual Task<Result<Message>> Next() = 0;
  // Ends the subscription; a pending Next completes with the error.
  virtual void Cancel() = 0;
};

// A joined topic. Joining announces our subscription to every peer and lets
// the mesh form; Close leaves the topic (PRUNE to the mesh, unsubscription
// announced) once no subscription of it is active.
class Topic {
 public:
  virtual ~Topic() = default;
  virtual const std::string& Name() const = 0;
  // Signs and sends `data` (at most max_message_size with the RPC around
  // it). Queues and returns; never waits on a peer.
  virtual Task<Status> Publish(Bytes data) = 0;
  virtual Result<std::shared_ptr<Subscription>> Subscribe() = 0;
  // Peers known to be subscribed to this topic (connected, any protocol).
  virtual std::vector<p2p::PeerId> ListPeers() const = 0;
  // kErrTopicInUse while a subscription is active; kErrTopicClosed twice.
  virtual Status Close() = 0;
};

class Router {
 public:
  // Registers the stream handlers on `host` and starts the heartbeat.
  // `host` must outlive the router.
  static Result<std::unique_ptr<Router>> Create(p2p::Host& host, Config config = {});
  virtual ~Router() = default;

  // One Topic per name at a time: kErrTopicExists while joined.
  virtual Result<std::shared_ptr<Topic>> Join(std::string topic) = 0;
  // Signs and sends `data` to `topic` without joining it (an ordinary
  // Publish when joined): the message goes to the topic's fanout peers
  // (every known subscriber while flood_publish is on), kept for fanout_ttl.
  // Queues and returns; never waits on a peer.
  virtual Task<Status> Publish(std::string topic, Bytes data) = 0;
  // Peers known to be subscribed to `topic`, joined or not.
  virtual std::vector<p2p::PeerId> ListPeers(std::string_view topic) const = 0;
  // Peers in our mesh of `topic` (empty when not joined).
  virtual std::vector<p2p::PeerId> MeshPeers(std::string_view topic) const = 0;
  virtual Counters Stats() const = 0;
  // Stops the heartbeat, removes the stream handlers, resets our streams,
  // ends every subscription. Idempotent.
  virtual void Close() = 0;
};

}  // namespace kestrune::pubsub
