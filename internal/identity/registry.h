#pragma once

// The user directory: records published into the DHT under their username
// and their public key, a durable copy of those registered here, a reverse
// index from key to name, and the names registered by open sessions.

#include <functional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dht/node.h"
#include "internal/identity/store.h"
#include "internal/protocol/records.h"
#include "lib/base/error.h"

namespace boost::asio {
class thread_pool;
}

namespace kestrune::identity {

using p2p::Duration;
using p2p::Task;

// A record found in the directory that does not decode or verify.
inline constexpr ErrorId kErrCorruptRecord{"corrupt record"};

// Tells the network this node is a home of a key (the presence provider).
using HomeAdvertiser = std::function<void(const std::string& pubkey)>;

class Registry {
 public:
  // `node` may be null only in tests of the parts that need no network.
  explicit Registry(dht::Node* node) : node_(node) {}

  // Start-up setters. Store writes run on `disk` when given (network threads
  // never wait for a commit), else inline.
  void SetStore(Store* store, boost::asio::thread_pool* disk = nullptr) {
    store_ = store;
    disk_ = disk;
  }
  void SetHomeNodeAddr(std::string addr) { home_node_addr_ = std::move(addr); }
  void SetHomeAdvertiser(HomeAdvertiser advertiser) { home_advertiser_ = std::move(advertiser); }

  // Verifies ("invalid record: <cause>"), fills `home_nodes` with this node's
  // address when empty (the record itself changes; the signature does not
  // cover it), puts it under both keys, keeps the durable copy, maps key to
  // name and advertises this node as a home. Store failures are only logged.
  Task<Status> Publish(protocol::UserRecord& record, Duration timeout = std::chrono::seconds(10));
  // Whether the durable store has room for the record (always, without a
  // store): a registration it could not keep is refused before anything is
  // published.
  Status Room(const protocol::UserRecord& record) const { return store_ ? store_->Room(record) : Ok(); }
  // "not found: <cause>", or kErrCorruptRecord ("corrupt record: decode: …",
  // "corrupt record: <verification error>").
  Task<Result<protocol::UserRecord>> Lookup(std::string username, Duration timeout);
  // Through the reverse index when the key was registered here (the answer
  // then comes from the username key), else under the key's own entry.
  Task<Result<protocol::UserRecord>> LookupByPubKey(std::string pubkey, Duration timeout);
  // Puts every stored record back under both keys; a failed put is logged
  // and the rest go on. Neither maps keys nor advertises homes.
  Task<Status> RepublishAll(Duration timeout = std::chrono::seconds(10));

  void MarkConnected(const std::string& username);
  void MarkDisconnected(const std::string& username);
  std::vector<std::string> ConnectedUsernames() const;

 private:
  Task<Result<protocol::UserRecord>> Fetch(std::string key, Duration timeout);
  Task<void> PutBoth(const protocol::UserRecord& record, std::string json, Duration timeout, Status& first);
  Task<Status> Persist(const protocol::UserRecord& record);

  dht::Node* const node_;
  Store* store_ = nullptr;
  boost::asio::thread_pool* disk_ = nullptr;
  std::string home_node_addr_;
  HomeAdvertiser home_advertiser_;
  mutable std::shared_mutex reverse_mu_;
  std::map<std::string, std::string, std::less<>> reverse_idx_;  // pubkey → username
  mutable std::shared_mutex connected_mu_;
  std::set<std::string> connected_;
};

}  // namespace kestrune::identity
