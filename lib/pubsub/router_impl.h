#pragma once

// The router's shared state and its parts (internal to lib/pubsub):
// router.cc reads and writes peers' streams and handles their RPCs,
// heartbeat.cc keeps meshes and gossips, api.cc is the public face.
//
// One mutex guards everything below it. Work that must not happen under it
// (waking writers and readers, resetting streams) is collected in Effects and
// done by Apply once the lock is released.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "lib/p2p/async.h"
#include "lib/pubsub/caches.h"
#include "lib/pubsub/pubsub.h"
#include "lib/pubsub/rpc.h"

namespace kestrune::pubsub::detail {

namespace asio = boost::asio;
using p2p::PeerId;
using p2p::SteadyClock;
using p2p::Stream;
using p2p::TimePoint;

// A wake-up that is never lost: a Notify before the Wait makes the Wait
// return at once. Any thread; one waiter.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void Notify() { (void)ch_.try_send(boost::system::error_code{}); }
  Task<void> Wait();

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

struct PeerState {
  PeerState(PeerId p, const asio::any_io_executor& ex) : id(std::move(p)), wake(ex) {}
  const PeerId id;
  bool floodsub = false;  // speaks only floodsub: no mesh, no control
  bool removed = false;
  bool opening = false;  // our stream to it is being negotiated
  Stream out;
  std::map<uint64_t, Stream> inbound;
  std::set<std::string> topics;
  std::deque<Bytes> queue;  // framed RPCs for the writer
  // Per heartbeat.
  size_t iwant_replies = 0;
  size_t ihave_ids = 0;
  Signal wake;  // the writer's
};

struct SubState {
  explicit SubState(const asio::any_io_executor& ex) : wake(ex) {}
  std::deque<Message> queue;
  bool cancelled = false;
  bool router_closed = false;
  Signal wake;
};

struct JoinedTopic {
  std::set<PeerId> mesh;
  std::vector<std::shared_ptr<SubState>> subs;
};

struct Effects {
  std::vector<std::shared_ptr<PeerState>> wake;
  std::vector<std::shared_ptr<SubState>> sub_wake;
  std::vector<Stream> resets;
};

struct Impl : std::enable_shared_from_this<Impl> {
  Impl(p2p::Host& h, Config c);

  p2p::Host& host;
  const Config config;
  const PeerId self;
  const asio::any_io_executor ex;
  p2p::Strand heartbeat_strand;
  asio::steady_timer heartbeat_timer;  // on heartbeat_strand
  uint64_t listener = 0;

  mutable std::mutex mu;
  bool closed = false;
  std::unordered_map<PeerId, std::shared_ptr<PeerState>> peers;
  std::map<std::string, std::set<PeerId>> topic_peers;
  std::map<std::string, JoinedTopic> joined;
  std::map<std::string, std::set<PeerId>> fanout;
  std::map<std::string, TimePoint> fanout_last;
  std::map<std::pair<std::string, PeerId>, TimePoint> backoff;
  SeenCache seen;
  MessageCache mcache;
  Counters counters;
  uint64_t next_seqno;
  uint64_t next_stream = 0;
  std::mt19937_64 rng;

  void Apply(Effects& fx);

  // ---- router.cc
  void OnIdentified(const PeerId& peer);
  void EnsureOutbound(const PeerId& peer);
  static Task<void> OpenOutbound(std::shared_ptr<Impl> me, std::shared_ptr<PeerState> ps);
  static Task<void> Writer(std::shared_ptr<Impl> me, std::shared_ptr<PeerState> ps, Stream s);
  static Task<void> ServeInbound(std::shared_ptr<Impl> me, Stream s);
  Task<Status> Publish(std::string topic, Bytes data);
  Status JoinTopic(const std::string& topic);
  void LeaveTopicL(const std::string& topic, Effects& fx);
  void CloseAll();

  // Caller holds mu (the L suffix).
  std::shared_ptr<PeerState> PeerL(const PeerId& peer);
  void SendL(const std::shared_ptr<PeerState>& ps, const Rpc& rpc, Effects& fx);
  void SendFramedL(const std::shared_ptr<PeerState>& ps, Bytes framed, Effects& fx);
  void SendToL(const PeerId& peer, const Bytes& framed, Effects& fx);
  // By value: `ps` may be the map entry it erases.
  void DropPeerL(std::shared_ptr<PeerState> ps, bool slow, Effects& fx);
  void HandleRpcL(const std::shared_ptr<PeerState>& ps, Rpc& rpc, Effects& fx);
  void HandleMessageL(const std::shared_ptr<PeerState>& ps, WireMessage& m, Effects& fx);
  void HandleControlL(const std::shared_ptr<PeerState>& ps, const Control& c, Effects& fx);
  void DeliverL(JoinedTopic& jt, const Message& m, Effects& fx);
  bool MeshCapableL(const PeerId& p) const;
  bool BackedOffL(const std::string& topic, const PeerId& p, TimePoint now) const;
  void AddBackoffL(const std::string& topic, const PeerId& p, Duration d, TimePoint now);
  Prune MakePruneL(const std::string& topic, const PeerId& p, TimePoint now);
  // Topic subscribers that speak meshsub, not in `exclude`, not backed off
  // (when `respect_backoff`), shuffled.
  std::vector<PeerId> CandidatesL(const std::string& topic, const std::set<PeerId>& exclude, bool respect_backoff,
                                  TimePoint now);

  // ---- heartbeat.cc
  static Task<void> HeartbeatLoop(std::shared_ptr<Impl> me);
  void HeartbeatL(TimePoint now, Effects& fx);
};

}  // namespace kestrune::pubsub::detail
