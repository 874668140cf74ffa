/*
 * Computes the next neighbour record from the stored one and an event, without touching disk or
 * network. The add and announce functions copy the stored record or start a fresh one, choose a
 * direction and derive the state from it through StateFor. A failure is the exception: it sets the
 * state on its own and leaves the direction alone.
 */
#include "internal/fedpeers/state.h"

#include <algorithm>

namespace kestrune::fedpeers {
namespace {

bool IsIn(const Neighbor& n) { return n.direction == "in"; }

Neighbor Fresh(const std::string& peer_id, int64_t now_ms) {
  Neighbor n;
  n.peer_id = peer_id;
  n.added_at = now_ms;
  return n;
}

}  // namespace

std::string StateFor(std::string_view direction) {
  if (direction == "in") return "incoming";
  if (direction == "both") return "active";
  return "pending";
}

Neighbor AfterAdd(const std::optional<Neighbor>& stored, const std::string& peer_id, const std::string& addr,
                  const std::string& label, int64_t now_ms) {
  // On a stored record added_at and last_seen survive a repeated add; a fresh one starts with
  // last_seen 0.
  Neighbor n = stored ? *stored : Fresh(peer_id, now_ms);
  // The peer already wants us: both sides now do. (A direction written by
  // nothing we know counts as ours alone.)
  n.direction = stored && (IsIn(*stored) || stored->direction == "both") ? "both" : "out";
  n.state = StateFor(n.direction);
  n.addrs = {addr};
  if (!stored || !label.empty()) n.label = label;
  n.last_error.clear();
  return n;
}

std::optional<Neighbor> AfterAnnounce(const std::optional<Neighbor>& stored, const std::string& peer_id,
                                      const PeerAnnounce& announce, int64_t now_ms) {
  if (!announce.want) {
    // With no wish of our own for the peer, its withdrawal leaves nothing worth keeping.
    if (!stored || IsIn(*stored)) return std::nullopt;
    Neighbor n = *stored;
    n.direction = "out";
    n.state = StateFor(n.direction);
    n.last_seen = now_ms;
    return n;
  }
  if (!stored) {
    Neighbor n = Fresh(peer_id, now_ms);
    n.direction = "in";
    n.state = StateFor(n.direction);
    n.addrs = announce.addrs;
    n.label = announce.label;
    n.last_seen = now_ms;
    return n;
  }
  Neighbor n = *stored;
  // An announce alone never turns "in" into "both"; that takes an operator add.
  n.direction = IsIn(n) ? "in" : "both";
  n.state = StateFor(n.direction);
  if (!announce.addrs.empty()) n.addrs = announce.addrs;
  n.last_seen = now_ms;
  n.last_error.clear();
  return n;
}

std::optional<Neighbor> AfterFailure(const std::optional<Neighbor>& stored, const std::string& error) {
  if (!stored) return std::nullopt;
  Neighbor n = *stored;
  // The direction stays, so the next add or announce can work out the state again.
  n.state = "error";
  n.last_error = error;
  return n;
}

std::chrono::seconds NextAttempt(int attempts) {
  // For example, 3 failures give 1 << 3 = 8 seconds. The clamp turns a negative count into 0,
  // since shifting by a negative amount is undefined.
  if (attempts < 5) return std::chrono::seconds(int64_t{1} << std::max(attempts, 0));
  return std::chrono::seconds(30);
}

}  // namespace kestrune::fedpeers
