#pragma once

#include <cstddef>
#include <memory>

#include "lib/p2p/async.h"
#include "lib/p2p/peer_id.h"
#include "lib/p2p/stream.h"

namespace kestrune::kad {

// Bounds how many requests we have open to one peer at a time. A server
// refuses streams past its own per-peer cap; a burst of lookups that all
// ask the same few peers would otherwise see most of its requests reset and
// learn nothing. Past the bound a request waits, in arrival order, for a
// slot or its deadline.
class OutboundGate {
 public:
  explicit OutboundGate(size_t per_peer);
  ~OutboundGate();
  OutboundGate(const OutboundGate&) = delete;
  OutboundGate& operator=(const OutboundGate&) = delete;

  struct State;
  // Holds one slot until destroyed; may outlive the gate.
  class Permit {
   public:
    Permit() = default;
    Permit(std::shared_ptr<State> state, p2p::PeerId peer);
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    void Release();
    std::shared_ptr<State> state_;
    p2p::PeerId peer_;
  };

  // A slot of `peer`, or an empty permit when `deadline` passes first. Must
  // run on a strand: the wake-up is posted to the caller's executor.
  p2p::Task<Permit> Acquire(p2p::PeerId peer, p2p::TimePoint deadline);

  // Requests holding or waiting for a slot of `peer` (for tests).
  size_t Busy(const p2p::PeerId& peer) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::kad
