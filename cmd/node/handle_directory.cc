/*
 * Adapts the DHT node to the directory interface, turning each caller's absolute deadline into the
 * time left, which is what the node's calls take.
 */
#include "cmd/node/handle_directory.h"

#include <algorithm>

namespace kestrune::node {

namespace {
p2p::Duration Left(wsapi::HandleDirectory::Deadline deadline) {
  // A deadline already past gives zero, not a negative duration: 2 s late yields 0, 3 s ahead
  // yields about 3 s.
  return std::max<p2p::Duration>(deadline - std::chrono::steady_clock::now(), p2p::Duration::zero());
}
}  // namespace

std::vector<std::string> DhtHandleDirectory::PeerAddrs() const {
  std::vector<std::string> out;
  const std::string id = node_.ID();
  for (const auto& addr : node_.Addrs()) out.push_back(addr + "/p2p/" + id);
  return out;
}

p2p::Task<Status> DhtHandleDirectory::Put(std::string key, Bytes value, Deadline deadline) {
  Status st = co_await node_.PutValue(std::move(key), std::move(value), Left(deadline));
  co_return st;
}

p2p::Task<Result<Bytes>> DhtHandleDirectory::Get(std::string key, Deadline deadline) {
  Result<Bytes> got = co_await node_.GetValue(std::move(key), Left(deadline));
  co_return got;
}

}  // namespace kestrune::node
