#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "lib/p2p/async.h"
#include "lib/p2p/connection.h"
#include "lib/p2p/peerstore.h"
#include "lib/p2p/upgrader.h"

// Outbound connections for the host (internal to lib/p2p).
namespace kestrune::p2p {

class Dialer {
 public:
  // Hands a freshly upgraded outbound socket to the host, which makes it a
  // registered Connection or refuses it (limits, host closed).
  using Adopt = std::function<Result<std::shared_ptr<Connection>>(Strand, asio::ip::tcp::socket, Upgraded)>;

  // `params` gives our identity and Noise key; Dial fills in the rest.
  Dialer(asio::io_context& ioc, PeerStore& peers, UpgradeParams params, Duration dial_timeout, Adopt adopt);
  ~Dialer();

  // A new connection to `peer`, trying `addrs` first and then the addresses
  // the peer store knows, one after another. Concurrent calls for one peer
  // share one dial: each caller gets kErrTimeout at its own deadline while
  // the dial goes on for the others, up to the latest deadline among them
  // (and at most dial_timeout after it began).
  Task<Result<std::shared_ptr<Connection>>> Dial(PeerId peer, std::vector<Multiaddr> addrs, TimePoint deadline);

 private:
  struct Pending;
  using ConnResult = Result<std::shared_ptr<Connection>>;

  Task<ConnResult> Join(PeerId peer, std::vector<Multiaddr> addrs, TimePoint deadline);
  Task<void> Run(PeerId peer, std::vector<Multiaddr> addrs, std::shared_ptr<Pending> pd);
  Task<ConnResult> DialAddrs(const PeerId& peer, std::vector<Multiaddr> addrs, std::shared_ptr<Pending> pd);
  Task<ConnResult> DialOne(Strand strand, PeerId peer, TcpTarget target, std::shared_ptr<Pending> pd);

  asio::io_context& ioc_;
  PeerStore& peers_;
  const UpgradeParams params_;
  const Duration dial_timeout_;
  const Adopt adopt_;
  // Dials in progress, by peer; touched only on strand_.
  Strand strand_;
  std::map<PeerId, std::shared_ptr<Pending>> pending_;
};

}  // namespace kestrune::p2p
