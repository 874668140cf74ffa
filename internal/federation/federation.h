#pragma once

// Federation delivery: envelopes for users not connected to this node go to
// the node where the user is connected right now, else to every home node
// of the user (this node's own mailbox when it is one of them). Copies a
// home does not take are queued durably and retried.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/federation/deliver.h"
#include "internal/federation/queue.h"
#include "internal/router/router.h"
#include "lib/base/clock.h"
#include "lib/base/periodic.h"

namespace boost::asio {
class thread_pool;
}

namespace kestrune::federation {

inline constexpr auto kRetryInterval = std::chrono::seconds(30);
inline constexpr auto kMaxQueueAge = std::chrono::seconds(604800);  // 7 days

// Peers for a public key text: where it is connected, or its home nodes.
using PeerFinder = std::function<Task<std::vector<p2p::PeerId>>(std::string key)>;
// A user's record by public key text.
using Resolver = std::function<Task<Result<protocol::UserRecord>>(std::string pubkey)>;
// The router's RouteLocal: a connected client, else the mailbox.
using RouteLocalFn = std::function<Task<Status>(const protocol::Envelope&, bool is_request)>;

struct Options {
  p2p::Host* host = nullptr;
  // Used only when no home finder is set: the recipient's record names the
  // home addresses.
  Resolver resolver;
  Queue* queue = nullptr;
  // This node's own peer address ("/ip4/…/tcp/…/p2p/<id>").
  std::string self_addr;
  RouteLocalFn route_local;
  // Where a key is connected (never this node); may be empty.
  PeerFinder presence;
  // True when neither `presence` nor the home finder could name any node
  // but this one for the key (no peers to ask, no other provider held):
  // Deliver then leaves the envelope to the caller at once, as it would
  // after asking, without a trip to the host's threads. May be empty.
  std::function<bool(const std::string& key)> only_self_known;
  // Queue operations commit to disk there; without it they run in place.
  boost::asio::thread_pool* blocking = nullptr;
  const Clock* clock = nullptr;  // the system clock when null
};

class Federation final : public router::Federation {
 public:
  explicit Federation(Options options);
  ~Federation() override;
  Federation(const Federation&) = delete;
  Federation& operator=(const Federation&) = delete;

  // From here on copies go to the home nodes `homes` finds (`self` being
  // this node), each stored there with a plain deliver frame.
  void SetHomes(PeerFinder homes, p2p::PeerId self);

  // Called for recipients not connected here. True once the envelope was
  // handed live to another node or a home was found (each copy stored or
  // queued). False when no home is known: the caller keeps it. An error
  // means a copy was neither stored nor queued (our own mailbox, or the
  // queue, failed): the caller keeps it too.
  // Runs on the host's threads, whoever awaits it, unless there is nobody
  // to ask (`only_self_known`).
  Task<Result<bool>> Deliver(const protocol::Envelope& env, bool is_request) override;

  // Every `interval` on the clock, a pass over the queue (RunRetry) on a
  // thread of its own. A tick that falls while a pass runs starts another
  // right after it; any further ones are dropped.
  void StartRetrier(std::chrono::nanoseconds interval, std::chrono::seconds max_age);
  // Ends the retrier after the entry in progress. Idempotent.
  void Stop();

  // One pass: drops entries older than `max_age`, then tries every other
  // one: live to a node where the recipient is connected (which settles
  // every copy of that envelope), else to its target.
  void RunRetry(std::chrono::seconds max_age);

 private:
  Task<Status> ForwardStore(p2p::PeerId peer, const protocol::Envelope& env, bool is_request);
  // The first node in `hosts` that takes the envelope live.
  // The first node in `hosts` that takes the envelope live, if any.
  Task<std::optional<p2p::PeerId>> HandLive(std::vector<p2p::PeerId> hosts, const protocol::Envelope& env);
  Task<Result<bool>> DeliverHere(const protocol::Envelope& env, bool is_request);
  // The node that last took a live hand-over for the key, tried before
  // asking the DHT where the key is connected.
  std::optional<p2p::PeerId> LiveHint(const std::string& key);
  void SetLiveHint(const std::string& key, std::optional<p2p::PeerId> peer);
  Task<Result<bool>> DeliverHome(const protocol::Envelope& env, bool is_request);
  Task<Result<bool>> DeliverToAddress(const protocol::Envelope& env, bool is_request);
  // Queues a copy for `target` and logs why.
  Task<Status> Enqueue(std::string target, const protocol::Envelope& env, bool is_request, const char* what,
                     const Error& why);
  // Runs `fn` on the blocking pool (or here) and resumes with its result.
  Task<Status> OnDisk(std::function<Status()> fn);
  // The retry of one entry: `done` when it can be deleted, with `live` set
  // when it went to a connected recipient.
  Task<void> RetryOne(const Pending& entry, bool& done, bool& live);

  Options opt_;
  const Clock& clock_;
  PeerFinder homes_;
  p2p::PeerId self_id_;
  std::atomic<bool> stopping_{false};
  std::mutex hints_mu_;  // guards live_hints_, never held across a network operation
  std::unordered_map<std::string, p2p::PeerId> live_hints_;
  std::unique_ptr<PeriodicJob> retrier_;
};

}  // namespace kestrune::federation
