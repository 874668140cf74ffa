#pragma once

// Channel gossip: for every channel this node carries, three GossipSub topics
// (state, posts, comments) on the node's libp2p host; documents received on
// them go to a TopicHandler, and the node's own accepted documents are
// published on them. A node that carries a channel announces itself in the
// DHT as a provider of it, so that a node meeting the channel for the first
// time can find a peer and fetch the channel's state and newest posts with
// the catch-up protocol, which this host also serves from a CatchupSource.
//
// A channel, once joined, stays joined (with its three receive tasks and its
// announcements) until the host closes.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/gossip/records.h"
#include "lib/base/error.h"
#include "lib/kad/dht.h"
#include "lib/p2p/host.h"
#include "lib/pubsub/pubsub.h"

namespace kestrune {
class PeriodicJob;
}

namespace kestrune::gossip {

using p2p::Task;
using Deadline = std::chrono::steady_clock::time_point;

inline constexpr ErrorId kErrNoCatchupPeer{"no peers available for catch-up"};
inline constexpr ErrorId kErrNoMultiaddrs{"no multiaddrs"};
inline constexpr ErrorId kErrNoReachablePeer{"no reachable peers"};

// Applies documents received from other nodes. Calls for one topic of one
// channel come one at a time, in arrival order; `channel_id` is the id of
// the topic the document came in on.
class TopicHandler {
 public:
  virtual ~TopicHandler() = default;
  virtual Task<void> OnState(std::string channel_id, std::string snapshot_json, std::string sig_b64) = 0;
  virtual Task<void> OnPost(std::string channel_id, std::string post_json) = 0;
  virtual Task<void> OnComment(std::string channel_id, std::string comment_json) = 0;
};

// What the catch-up server answers from.
class CatchupSource {
 public:
  struct State {
    std::string snapshot_json;
    std::string sig_b64;
  };
  struct Page {
    std::vector<std::string> posts;
    int64_t next_since_ms = 0;
  };
  virtual ~CatchupSource() = default;
  virtual Task<std::optional<State>> GetState(std::string channel_id) = 0;
  // The newest `limit` posts, oldest first.
  virtual Task<std::vector<std::string>> ListPostsLast(std::string channel_id, int64_t limit) = 0;
  virtual Task<Page> ListPostsSince(std::string channel_id, int64_t since_ms, int64_t limit) = 0;
};

class Host {
 public:
  // Creates the GossipSub router on `host` at its defaults and registers
  // the catch-up protocol. `host`, `dht` and `handler` must outlive the
  // Host; `dht` may be null (no announcements, no provider search).
  // Errors: "new gossipsub: <cause>".
  static Result<std::unique_ptr<Host>> New(p2p::Host& host, kad::Dht* dht, TopicHandler& handler,
                                           pubsub::Config config = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void SetCatchupSource(CatchupSource* source);

  // Connects to every address at once; "gossip bootstrap: no peers
  // connected" when none answered (an empty list succeeds).
  Task<Status> Bootstrap(std::vector<p2p::Multiaddr> addrs);

  // Joins the channel's three topics and starts their receive tasks and
  // the channel's provider announcements. A channel joined, or being
  // joined, returns success at once.
  Task<Status> Join(std::string channel_id);

  // Join (a join error is returned), then publish on the channel's topic.
  Task<Status> PublishState(std::string channel_id, std::string snapshot_json, std::string sig_b64);
  Task<Status> PublishPost(std::string channel_id, std::string post_json);
  Task<Status> PublishComment(std::string channel_id, std::string comment_json);

  // A random peer of the channel's posts topic when joined, else the first
  // provider the DHT names (within 5 s of `deadline`'s time).
  Task<Result<p2p::PeerId>> PickCatchupPeer(std::string channel_id, Deadline deadline);
  // The first of `multiaddrs` ("…/p2p/<id>") that connects.
  Task<Result<p2p::PeerId>> ConnectAndPickPeer(std::vector<std::string> multiaddrs, Deadline deadline);
  // Fetches the channel's state and posts from `peer` (since_ms 0: the
  // newest `limit`), within 15 s and `deadline`.
  Task<Result<CatchupResponse>> Catchup(p2p::PeerId peer, std::string channel_id, int64_t since_ms, int64_t limit,
                                        Deadline deadline);

  // Channels joined, in id order.
  std::vector<std::string> JoinedChannels() const;
  pubsub::Router& Router() { return *router_; }
  const p2p::PeerId& ID() const { return host_.ID(); }

  // Stops every receive task and leaves every topic; then the router.
  // Idempotent.
  void Close();

 private:
  struct ChannelTopics;
  struct Tasks;
  Host(p2p::Host& host, kad::Dht* dht, TopicHandler& handler, std::unique_ptr<pubsub::Router> router);
  Task<Status> Publish(std::string channel_id, TopicKind kind, Bytes data);
  void StartReceiving(std::string channel_id, TopicKind kind, std::shared_ptr<pubsub::Subscription> sub);
  void Announce(std::string channel_id);
  Task<void> ServeCatchup(p2p::Stream stream);

  p2p::Host& host_;
  kad::Dht* dht_;
  TopicHandler& handler_;
  std::unique_ptr<pubsub::Router> router_;
  mutable std::mutex mu_;
  CatchupSource* source_ = nullptr;
  // An entry whose topics are empty is a join in progress.
  std::map<std::string, std::shared_ptr<ChannelTopics>, std::less<>> joined_;
  bool closed_ = false;
  std::shared_ptr<Tasks> tasks_;
  std::unique_ptr<PeriodicJob> reannounce_;
};

}  // namespace kestrune::gossip
