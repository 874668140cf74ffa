#include "lib/kad/lookup.h"

#include "lib/kad/lookup_metrics.h"

#include <algorithm>
#include <set>
#include <memory>

#include <boost/asio/co_spawn.hpp>

namespace kestrune::kad {
namespace {

using p2p::PeerId;
using p2p::TimePoint;
namespace asio = boost::asio;

enum class PeerState : uint8_t { kHeard, kWaiting, kAnswered, kUnreachable };

// Shared by the lookup and its request coroutines; touched only on the
// strand.
struct State {
  explicit State(const p2p::Strand& s) : wake(s) {}
  struct Peer {
    PeerId id;
    KadKey key;
    PeerState state = PeerState::kHeard;
  };
  std::vector<Peer> peers;  // kept sorted by distance to the target
  std::set<PeerId> known;
  int inflight = 0;
  bool done = false;
  bool stopped = false;
  size_t queried = 0;
  asio::steady_timer wake;
  KadKey target;
  PeerId self;

  void Add(const PeerId& id) {
    if (id == self || id.Empty() || known.count(id) > 0) return;
    known.insert(id);
    Peer p{id, KeyFor(id)};
    auto at = std::lower_bound(peers.begin(), peers.end(), p,
                               [&](const Peer& a, const Peer& b) { return Closer(a.key, b.key, target); });
    peers.insert(at, std::move(p));
  }
  Peer* Find(const PeerId& id) {
    for (auto& p : peers)
      if (p.id == id) return &p;
    return nullptr;
  }
};

// One request of a lookup. A coroutine with its own frame: nothing here may
// point into the lookup's frame, which may be gone when the answer comes.
p2p::Task<void> Ask(std::shared_ptr<State> st, QueryFn query, OnResponse on_response, PeerId id) {
  auto answer = co_await query(id);
  --st->inflight;
  st->wake.cancel();
  if (st->done) co_return;
  State::Peer* p = st->Find(id);
  if (p == nullptr) co_return;
  if (!answer) {
    p->state = PeerState::kUnreachable;
    co_return;
  }
  p->state = PeerState::kAnswered;
  for (const auto& cp : answer->closer_peers) {
    auto pid = PeerId::FromBytes(cp.id);
    if (pid) st->Add(*pid);
  }
  if (on_response && on_response(id, *answer) == Verdict::kStop) st->stopped = true;
}

struct Count {
  explicit Count(const p2p::Strand& s) : wake(s) {}
  size_t pending = 0;
  size_t ok = 0;
  asio::steady_timer wake;
};

p2p::Task<void> CountOne(std::shared_ptr<Count> c, std::function<p2p::Task<bool>(const PeerId&)> fn, PeerId id) {
  const bool ok = co_await fn(id);
  if (ok) ++c->ok;
  --c->pending;
  c->wake.cancel();
}

}  // namespace

metrics::Histogram& LookupLatency() {
  static metrics::Histogram h(metrics::kLatencySeconds);
  return h;
}

p2p::Task<LookupResult> RunLookup(p2p::Strand strand, LookupParams params, QueryFn query, OnResponse on_response) {
  const auto started = std::chrono::steady_clock::now();
  auto st = std::make_shared<State>(strand);
  st->target = params.target;
  st->self = params.self;
  for (const auto& s : params.seeds) st->Add(s);

  LookupResult result;
  for (;;) {
    if (st->stopped) break;
    if (p2p::SteadyClock::now() >= params.deadline) {
      result.timed_out = true;
      break;
    }
    // Among the k closest peers that may still answer: done when all have
    // answered; otherwise ask the nearest unasked ones, α at a time.
    size_t considered = 0;
    bool all_answered = true;
    for (auto& p : st->peers) {
      if (considered >= params.k) break;
      if (p.state == PeerState::kUnreachable) continue;
      ++considered;
      if (p.state == PeerState::kAnswered) continue;
      all_answered = false;
      if (p.state == PeerState::kHeard && st->inflight < params.alpha) {
        p.state = PeerState::kWaiting;
        ++st->inflight;
        ++st->queried;
        asio::co_spawn(strand, Ask(st, query, on_response, p.id), p2p::LogFailure{"kad lookup request"});
      }
    }
    if (all_answered) break;
    if (st->inflight == 0) break;  // nothing left to ask
    st->wake.expires_at(params.deadline);
    (void)co_await st->wake.async_wait(p2p::kUse);
  }
  st->done = true;
  result.stopped = st->stopped;
  result.queried = st->queried;
  for (const auto& p : st->peers) {
    if (result.closest.size() >= params.k) break;
    if (p.state == PeerState::kAnswered) result.closest.push_back(p.id);
  }
  LookupLatency().Observe(metrics::SecondsSince(started));
  co_return result;
}

p2p::Task<size_t> ForAll(p2p::Strand strand, std::vector<PeerId> peers, std::function<p2p::Task<bool>(const PeerId&)> fn,
                         TimePoint deadline) {
  auto c = std::make_shared<Count>(strand);
  c->pending = peers.size();
  for (auto& p : peers) asio::co_spawn(strand, CountOne(c, fn, std::move(p)), p2p::LogFailure{"kad request"});
  while (c->pending > 0 && p2p::SteadyClock::now() < deadline) {
    c->wake.expires_at(deadline);
    (void)co_await c->wake.async_wait(p2p::kUse);
  }
  co_return c->ok;
}

}  // namespace kestrune::kad
