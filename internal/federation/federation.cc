#include "internal/federation/federation.h"

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/federation/metrics.h"
#include "lib/log/log.h"
#include "lib/p2p/host.h"

namespace kestrune::federation {

Federation::Federation(Options options)
    : opt_(std::move(options)), clock_(opt_.clock ? *opt_.clock : SystemClock::Instance()) {}

Federation::~Federation() { Stop(); }

void Federation::SetHomes(PeerFinder homes, p2p::PeerId self) {
  homes_ = std::move(homes);
  self_id_ = std::move(self);
}

Task<Status> Federation::OnDisk(std::function<Status()> fn) {
  if (opt_.blocking == nullptr) co_return fn();
  auto task = [fn = std::move(fn)]() -> Task<Status> { co_return fn(); };
  Status st = co_await boost::asio::co_spawn(*opt_.blocking, std::move(task), boost::asio::use_awaitable);
  co_return st;
}

Task<Status> Federation::ForwardStore(p2p::PeerId peer, const protocol::Envelope& env, bool is_request) {
  const std::string peer_text = peer.ToString();
  auto delivered = co_await ForwardToPeer(*opt_.host, std::move(peer), env, is_request, false);
  if (!delivered) co_return delivered.error();
  if (!*delivered) co_return Error::Msg("store rejected by " + peer_text);
  co_return Ok();
}

Task<std::optional<p2p::PeerId>> Federation::HandLive(std::vector<p2p::PeerId> hosts,
                                                      const protocol::Envelope& env) {
  std::optional<p2p::PeerId> taken;
  for (auto& peer : hosts) {
    p2p::PeerId to = peer;
    auto delivered = co_await ForwardLive(*opt_.host, std::move(to), env);
    if (delivered && *delivered) {
      taken = std::move(peer);
      break;
    }
  }
  co_return taken;
}

// Bounded: past this many keys the hints start over.
constexpr size_t kMaxLiveHints = 16384;

std::optional<p2p::PeerId> Federation::LiveHint(const std::string& key) {
  std::lock_guard lock(hints_mu_);
  auto it = live_hints_.find(key);
  if (it == live_hints_.end()) return std::nullopt;
  return it->second;
}

void Federation::SetLiveHint(const std::string& key, std::optional<p2p::PeerId> peer) {
  std::lock_guard lock(hints_mu_);
  if (!peer) {
    live_hints_.erase(key);
    return;
  }
  if (live_hints_.size() >= kMaxLiveHints) live_hints_.clear();
  live_hints_.insert_or_assign(key, std::move(*peer));
}

Task<Status> Federation::Enqueue(std::string target, const protocol::Envelope& env, bool is_request,
                                 const char* what, const Error& why) {
  Pending entry{std::move(target), env, is_request, clock_.UnixSeconds()};
  log::Printf("federation: {} {} failed, queued env {}: {}", what, entry.target, env.id, why.Text());
  std::function<Status()> put = [this, &entry] { return opt_.queue->Put(entry); };
  Status queued = co_await OnDisk(std::move(put));
  if (!queued) {
    Error failed = queued.error().Wrap("queue copy for " + entry.target);
    co_return failed;
  }
  RecordQueued();
  co_return Ok();
}

Task<Result<bool>> Federation::Deliver(const protocol::Envelope& env, bool is_request) {
  // Alone in the network, the answer is known without asking: no node
  // where the recipient is connected, and no home but perhaps this node,
  // whose copy the caller stores just as DeliverHome would. A live hint
  // names another node, so it is asked as usual.
  if (homes_ && opt_.presence && opt_.only_self_known && !LiveHint(env.to) && opt_.only_self_known(env.to)) {
    co_return false;
  }
  // One hop onto the host's threads for the whole delivery, rather than
  // one per network step.
  auto here = [this, &env, is_request] { return DeliverHere(env, is_request); };
  auto strand = boost::asio::make_strand(opt_.host->IoContext());
  Result<bool> r = co_await boost::asio::co_spawn(strand, std::move(here), boost::asio::use_awaitable);
  co_return r;
}

Task<Result<bool>> Federation::DeliverHere(const protocol::Envelope& env, bool is_request) {
  if (opt_.presence) {
    // Where the recipient took the last live hand-over is tried first; a
    // node that no longer has them answers "not delivered" and the DHT is
    // asked as usual.
    if (auto hint = LiveHint(env.to)) {
      auto delivered = co_await ForwardLive(*opt_.host, std::move(*hint), env);
      if (delivered && *delivered) co_return true;
      SetLiveHint(env.to, std::nullopt);
    }
    std::string key = env.to;
    auto hosts = co_await opt_.presence(std::move(key));
    auto taken = co_await HandLive(std::move(hosts), env);
    if (taken) {
      SetLiveHint(env.to, std::move(taken));
      co_return true;
    }
  }
  if (homes_) {
    auto r = co_await DeliverHome(env, is_request);
    co_return r;
  }
  auto r = co_await DeliverToAddress(env, is_request);
  co_return r;
}

Task<Result<bool>> Federation::DeliverHome(const protocol::Envelope& env, bool is_request) {
  std::string key = env.to;
  auto peers = co_await homes_(std::move(key));
  if (peers.empty()) co_return false;
  // A copy that is neither stored nor queued (our own mailbox or the queue
  // failing) is not a delivery: the caller then stores the envelope itself,
  // or tells the sender it was not taken.
  Status kept = Ok();
  for (auto& peer : peers) {
    if (peer == self_id_) {
      Status own = co_await opt_.route_local(env, is_request);
      if (!own) kept = own.error().Wrap("store own home copy");
      continue;
    }
    std::string peer_text = peer.ToString();
    Status stored = co_await ForwardStore(std::move(peer), env, is_request);
    if (stored) continue;
    Status queued = co_await Enqueue(std::move(peer_text), env, is_request, "fan-out store to", stored.error());
    if (!queued) kept = queued;
  }
  if (!kept) co_return kept.error();
  co_return true;
}

Task<Result<bool>> Federation::DeliverToAddress(const protocol::Envelope& env, bool is_request) {
  if (!opt_.resolver) co_return false;
  std::string key = env.to;
  auto record = co_await opt_.resolver(std::move(key));
  if (!record) co_return record.error();
  std::string target;
  if (record->home_nodes) {
    for (const auto& addr : *record->home_nodes) {
      if (!addr.empty() && addr != opt_.self_addr) {
        target = addr;
        break;
      }
    }
  }
  if (target.empty()) co_return false;
  std::string dest = target;
  Status sent = co_await Forward(*opt_.host, std::move(dest), env, is_request);
  if (sent) co_return true;
  Status queued = co_await Enqueue(std::move(target), env, is_request, "forward to", sent.error());
  if (!queued) co_return queued.error();
  co_return true;
}

void Federation::StartRetrier(std::chrono::nanoseconds interval, std::chrono::seconds max_age) {
  retrier_ = std::make_unique<PeriodicJob>(clock_, interval, [this, max_age] { RunRetry(max_age); },
                                           PeriodicJob::Missed::kRunOnce);
}

void Federation::Stop() {
  stopping_ = true;
  if (retrier_) retrier_->Stop();
}

Task<void> Federation::RetryOne(const Pending& entry, bool& done, bool& live) {
  const protocol::Envelope& env = entry.envelope;
  if (opt_.presence) {
    std::string key = env.to;
    auto hosts = co_await opt_.presence(std::move(key));
    auto taken = co_await HandLive(std::move(hosts), env);
    live = taken.has_value();
    if (live) {
      done = true;
      co_return;
    }
  }
  if (homes_) {
    auto peer = p2p::PeerId::Parse(entry.target);
    if (!peer) co_return;  // kept until it ages out
    Status stored = co_await ForwardStore(std::move(*peer), env, entry.is_request);
    done = stored.has_value();
    co_return;
  }
  std::string dest = entry.target;
  Status sent = co_await Forward(*opt_.host, std::move(dest), env, entry.is_request);
  done = sent.has_value();
}

void Federation::RunRetry(std::chrono::seconds max_age) {
  Queue& queue = *opt_.queue;
  (void)queue.PurgeExpired(clock_.UnixSeconds() - max_age.count());
  auto entries = queue.List();
  if (!entries) return;
  std::set<std::string> delivered_live;
  for (const Pending& entry : *entries) {
    if (stopping_) return;
    if (delivered_live.contains(entry.envelope.id)) continue;
    bool done = false, live = false;
    opt_.host->RunBlocking([&] { return RetryOne(entry, done, live); });
    if (!done) continue;
    if (live) {
      delivered_live.insert(entry.envelope.id);
      (void)queue.DeleteAllForEnv(entry.envelope.id);
    } else {
      (void)queue.Delete(entry.target, entry.envelope.id);
    }
  }
}

}  // namespace kestrune::federation
