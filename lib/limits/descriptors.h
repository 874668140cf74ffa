#pragma once

// The node's file descriptors, split into budgets by kind, so that a flood of
// one kind (call sockets, idle clients, peer connections) never takes the
// descriptors another needs: a new client can still authenticate, a
// federation peer still connect and /healthz still answer. Each kind counts
// its own descriptors against its budget; the reserve covers what no party
// can claim on its own (epoll and event descriptors, the log, outgoing wake
// requests and dials, the brief socket of a refused client).

#include <cstddef>
#include <string>

namespace kestrune::limits {

struct DescriptorBudget {
  size_t total = 0;    // the open-file limit split here
  size_t stores = 0;   // databases (data file and reader table each) and key files
  size_t reserve = 0;  // everything no party can claim by itself
  size_t admin = 0;    // admin API connections
  size_t p2p = 0;      // libp2p connections, inbound (counting upgrades) and outbound
  size_t turn = 0;     // the TURN listener and its relay sockets
  size_t sfu = 0;      // call participants (one UDP socket each)
  size_t clients = 0;  // client connections, HTTP and WebSocket

  // "clients=… p2p=… …" for the start-up log line.
  std::string Describe() const;
};

struct DescriptorNeeds {
  // Relay ports in the TURN range; the relay needs one descriptor more (its
  // listener).
  size_t turn_relay_ports = 0;
  // Call participants the operator asked for; 0 sizes them from the limit.
  size_t sfu_participants = 0;
};

// Splits `open_file_limit`. The fixed parts (stores, reserve, admin, p2p,
// TURN, SFU) come first and clients take the rest, which is most of a large
// limit; under a small limit every kind still gets a share, and clients at
// least a quarter.
DescriptorBudget SplitDescriptors(size_t open_file_limit, const DescriptorNeeds& needs);

// The process's open-file limit (its soft limit; a large number when
// unlimited).
size_t OpenFileLimit();

}  // namespace kestrune::limits
