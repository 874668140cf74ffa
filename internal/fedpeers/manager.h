#pragma once

// The neighbour manager: keeps the operator's neighbour list in the store,
// announces this node to every neighbour at start and every 30 seconds
// (backing off after failures), answers the announces of other nodes, and
// lists the neighbours with their live connection state for the admin API.
//
// Announce exchange, one per stream: the opener sends one PeerAnnounce as a
// JSON line and half-closes; the other side merges it (under the peer ID of
// the connection, never the one the message names), answers with its own
// line, whose `want` says whether it now keeps a record of the opener, and
// half-closes; the opener merges the answer.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/fedpeers/state.h"
#include "internal/fedpeers/store.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/periodic.h"
#include "lib/p2p/host.h"

namespace boost::asio {
class thread_pool;
}

namespace kestrune::fedpeers {

inline constexpr auto kTickInterval = std::chrono::seconds(30);
// Opening a stream, and the whole exchange on it, each within this.
inline constexpr auto kExchangeLimit = std::chrono::seconds(10);
// Addresses of a neighbour stay in the host's peer store this long.
inline constexpr auto kAddrTtl = std::chrono::hours(1);
// Records in the neighbour list beyond which a peer that announces itself
// unasked is not recorded (the operator's own additions always are).
inline constexpr uint64_t kMaxNeighbors = 256;

// A neighbour as the admin API shows it.
struct View {
  Neighbor neighbor;
  bool connected = false;  // the host has a live connection to it
};

class Manager {
 public:
  // `self_addrs` are this node's announced addresses. Store reads and
  // writes run on `blocking` when given (they wait for the disk), else in
  // place.
  Manager(p2p::Host& host, Store& store, std::string self_id, std::vector<std::string> self_addrs,
          const Clock& clock = SystemClock::Instance(), boost::asio::thread_pool* blocking = nullptr);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers the announce handler, runs one tick at once and then one
  // every kTickInterval on `clock` until Stop.
  void Start();
  // Ends the ticks; announces in flight end with the host. Idempotent.
  void Stop();

  // The operator adds the neighbour at `multiaddr` (which must end in a
  // /p2p/ part): stored, then announced to without waiting. Errors: "bad
  // multiaddr: …", "cannot add self", store errors.
  Status Add(const std::string& multiaddr, const std::string& label);
  // Deletes the record and tells the peer (without waiting) that we no
  // longer want it.
  Status Remove(const std::string& peer_id);
  std::vector<View> List();
  // Peers the host is connected to that are neither neighbours nor this
  // node and whose address is known: "<first address>/p2p/<id>".
  std::vector<std::string> Suggestions();
  std::pair<std::string, std::vector<std::string>> Self() const { return {self_id_, self_addrs_}; }

  // One pass over the neighbours: each one not backing off is announced to.
  void Tick();

  // What the announce tasks share with the manager (they may outlive it
  // while the host runs).
  struct Shared;

 private:
  p2p::Host& host_;
  std::string self_id_;
  std::vector<std::string> self_addrs_;
  const Clock& clock_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<PeriodicJob> ticker_;
};

}  // namespace kestrune::fedpeers
