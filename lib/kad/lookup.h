#pragma once

#include <functional>
#include <vector>

#include "lib/kad/message.h"
#include "lib/kad/routing_table.h"
#include "lib/p2p/async.h"
#include "lib/p2p/peer_id.h"
#include "lib/p2p/stream.h"

// The iterative Kademlia lookup: ask the α closest peers not yet asked, learn
// closer peers from their answers, and stop when the k closest peers known
// have all answered (or the caller has what it wanted, or time is up).
namespace kestrune::kad {

struct LookupParams {
  KadKey target;
  p2p::PeerId self;
  std::vector<p2p::PeerId> seeds;  // from the routing table
  size_t k = 20;
  int alpha = 3;
  p2p::TimePoint deadline;
};

enum class Verdict : uint8_t { kContinue, kStop };

// One request to one peer; an error marks the peer unreachable.
using QueryFn = std::function<p2p::Task<Result<Message>>(const p2p::PeerId&)>;
// Sees every answer; kStop ends the lookup early.
using OnResponse = std::function<Verdict(const p2p::PeerId&, const Message&)>;

struct LookupResult {
  std::vector<p2p::PeerId> closest;  // up to k peers that answered, nearest first
  size_t queried = 0;                // requests started
  bool stopped = false;              // ended by kStop
  bool timed_out = false;
};

// Runs on `strand` (the caller must be on it); the requests run there as
// separate coroutines, at most α at a time. Answers that come after the
// lookup ended are dropped.
p2p::Task<LookupResult> RunLookup(p2p::Strand strand, LookupParams params, QueryFn query, OnResponse on_response);

// Runs `fn` for every item at once on `strand` (the caller must be on it)
// and counts the successes; returns at `deadline` at the latest.
p2p::Task<size_t> ForAll(p2p::Strand strand, std::vector<p2p::PeerId> peers,
                         std::function<p2p::Task<bool>(const p2p::PeerId&)> fn, p2p::TimePoint deadline);

}  // namespace kestrune::kad
