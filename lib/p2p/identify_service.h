#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/p2p/async.h"
#include "lib/p2p/connection.h"
#include "lib/p2p/identify.h"
#include "lib/p2p/keys.h"
#include "lib/p2p/peerstore.h"
#include "lib/p2p/stream.h"

// The identify protocols for the host (internal to lib/p2p): we identify
// every new connection's peer, answer its identify requests and pushes, push
// our own changes, and keep the peer store from growing without end.
namespace kestrune::p2p {

class IdentifyService {
 public:
  struct Options {
    PublicKey public_key;
    std::string agent_version;
    Duration timeout;           // for each identify exchange
    Duration cleanup_interval;  // peer-store clean-up
    // What the host knows; each may be called from any thread.
    std::function<std::vector<Multiaddr>()> listen_addrs;
    std::function<std::vector<std::string>()> protocols;
    std::function<std::vector<std::shared_ptr<Connection>>()> connections;
    // Told after every identify or push that changed what we know of a peer.
    std::function<void(const PeerId&)> on_identified;
  };

  IdentifyService(asio::io_context& ioc, PeerStore& peers, Options options);
  ~IdentifyService();

  // Asks the peer of a new connection who it is; garbage closes that
  // connection.
  void OnConnected(const std::shared_ptr<Connection>& c);
  // Sends our identify to every connected peer (our protocols changed).
  void PushToAll();
  // The handlers of /ipfs/id/1.0.0 and /ipfs/id/push/1.0.0.
  StreamHandler IdentifyHandler();
  StreamHandler PushHandler();

  // Starts the periodic peer-store clean-up; Stop ends it.
  void Start();
  void Stop();

 private:
  identify::Message Ours(const Connection& c) const;
  Status Apply(const PeerId& peer, const identify::Message& m, bool push);
  Task<void> Identify(std::shared_ptr<Connection> c);
  Task<void> Push(std::shared_ptr<Connection> c);
  Task<void> CleanupLoop();

  PeerStore& peers_;
  const Options options_;
  Strand strand_;
  asio::steady_timer cleanup_timer_;  // on strand_
  bool stopped_ = false;               // on strand_
};

}  // namespace kestrune::p2p
