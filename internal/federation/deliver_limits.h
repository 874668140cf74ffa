#pragma once

// What other nodes may make this node hold through the deliver stream.
//
// Bytes: every frame being read, decoded or routed holds its bytes in one
// budget shared by all peers, and no peer may hold more than its share of
// it. A stream that cannot take the bytes of its next read is reset: its
// sender gets no answer and keeps the copy (queued for retry, or on to the
// next node), so nothing is lost, and since a stream never waits while
// holding bytes, streams cannot wait on one another.
//
// Envelopes: the receiver cannot see the authorization that let an
// envelope in at the sending node (it stays there), so one peer could
// write any number of them into a user's mailbox. Per sending peer and
// recipient, an hour from the first envelope of the pair takes at most so
// many first-contact requests and so many other envelopes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "lib/base/clock.h"
#include "lib/p2p/peer_id.h"

namespace kestrune::federation {

class InflightBudget {
 public:
  // `per_peer` is capped at `total`.
  InflightBudget(size_t total, size_t per_peer);
  InflightBudget(const InflightBudget&) = delete;
  InflightBudget& operator=(const InflightBudget&) = delete;

  // The bytes of one stream, given back when it goes (or on Release).
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    ~Hold() { Release(); }
    // Takes `n` more bytes; false, taking nothing, when the budget or the
    // peer's share would be passed.
    bool Grow(size_t n);
    void Release();
    size_t Held() const { return held_; }

   private:
    friend class InflightBudget;
    Hold(InflightBudget* budget, p2p::PeerId peer) : budget_(budget), peer_(std::move(peer)) {}
    InflightBudget* budget_;
    p2p::PeerId peer_;
    size_t held_ = 0;
  };

  // The budget must outlive the hold.
  Hold Open(p2p::PeerId peer) { return Hold(this, std::move(peer)); }
  size_t InUse() const;
  size_t InUse(const p2p::PeerId& peer) const;

 private:
  const size_t total_, per_peer_;
  mutable std::mutex mu_;  // guards the two below
  size_t used_ = 0;
  std::map<p2p::PeerId, size_t> by_peer_;  // peers holding bytes
};

class ContactRate {
 public:
  struct Limits {
    uint32_t requests_per_hour;  // envelopes flagged as first-contact requests
    uint32_t contacts_per_hour;  // every other envelope
    // Pairs counted at once; a new pair beyond either is refused.
    size_t max_pairs_per_peer;
    size_t max_pairs;
  };
  ContactRate(const Clock& clock, Limits limits) : clock_(clock), limits_(limits) {}

  enum class Verdict { kTaken, kOverRate, kNoRoom };
  // Counts one envelope of `peer` for `recipient` when its class has room
  // in the pair's hour.
  Verdict Take(const p2p::PeerId& peer, const std::string& recipient, bool is_request);
  // Uncounts an envelope Take counted that was not delivered after all.
  void GiveBack(const p2p::PeerId& peer, const std::string& recipient, bool is_request);
  size_t Pairs() const;

 private:
  struct Window {
    Clock::TimePoint end;
    uint32_t requests = 0, contacts = 0;
  };
  using Pair = std::pair<p2p::PeerId, std::string>;
  void SweepLocked(Clock::TimePoint now);
  const Clock& clock_;
  const Limits limits_;
  mutable std::mutex mu_;  // guards the three below
  std::map<Pair, Window> windows_;
  std::map<p2p::PeerId, size_t> pairs_by_peer_;
  Clock::TimePoint next_sweep_{};
};

}  // namespace kestrune::federation
