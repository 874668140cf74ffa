/*
 * Publishes verified user records to the DHT, keeps them locally and looks them up again.
 * Publishing runs in a fixed order: verify, fill in the home address, put under both keys,
 * persist, index, advertise; a failure in verification or in the put under the username ends it.
 * Lookups go through one fetch that decodes and verifies whatever the network returned. The
 * reverse index and the connected names each have their own lock, and neither is held across a
 * suspension.
 */
#include "internal/identity/registry.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/handles/validator.h"
#include "internal/identity/record.h"
#include "lib/json/codec.h"
#include "lib/log/log.h"

namespace kestrune::identity {
namespace {

namespace asio = boost::asio;

// The result is a view into the argument, so it must not outlive that string.
std::string_view First8(std::string_view s) { return s.substr(0, std::min<size_t>(8, s.size())); }

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// Only the put under the username counts: its status goes to `first`, and a failure there skips
// the second put. `record` is read again after the first await, so the caller must keep it alive
// until this finishes.
Task<void> Registry::PutBoth(const protocol::UserRecord& record, std::string json, Duration timeout, Status& first) {
  std::string by_name = std::string(handles::kUserKeyPrefix) + record.username;
  first = co_await node_->PutValue(std::move(by_name), ToBytes(json), timeout);
  if (!first) co_return;
  std::string by_key = std::string(handles::kUserByPubKeyPrefix) + record.pubkey;
  Status second = co_await node_->PutValue(std::move(by_key), ToBytes(json), timeout);
  if (!second) {
    log::Printf("registry: secondary index put failed for pub={}: {}", First8(record.pubkey),
                second.error().Text());
  }
}

Task<Status> Registry::Persist(const protocol::UserRecord& record) {
  if (disk_ == nullptr) co_return store_->Put(record);
  Store* store = store_;
  // The closure owns its own copy, so the pool thread never reads the caller's record. co_spawn
  // keeps the closure alive while its coroutine runs.
  protocol::UserRecord copy = record;
  auto work = [store, copy = std::move(copy)]() -> Task<Status> { co_return store->Put(copy); };
  Status st = co_await asio::co_spawn(*disk_, std::move(work), asio::use_awaitable);
  co_return st;
}

Task<Status> Registry::Publish(protocol::UserRecord& record, Duration timeout) {
  if (Status st = VerifyRecord(record); !st) co_return st.error().Wrap("invalid record");
  if (!home_node_addr_.empty() && (!record.home_nodes || record.home_nodes->empty())) {
    record.home_nodes = std::vector<std::string>{home_node_addr_};
  }
  // Encoded only after the address is filled in, so that the published values carry it.
  std::string json = json::Encode(record);
  // Without a node this stays Ok, and the record is still persisted and indexed locally.
  Status first = Ok();
  if (node_ != nullptr) co_await PutBoth(record, std::move(json), timeout, first);
  if (!first) co_return first;
  if (store_ != nullptr) {
    Status st = co_await Persist(record);
    if (!st) log::Printf("registry: persist user {} failed: {}", record.username, st.error().Text());
  }
  {
    std::unique_lock lock(reverse_mu_);
    reverse_idx_[record.pubkey] = record.username;
  }
  if (home_advertiser_) home_advertiser_(record.pubkey);
  co_return Ok();
}

Task<Result<protocol::UserRecord>> Registry::Fetch(std::string key, Duration timeout) {
  if (node_ == nullptr) co_return Error(kad::kErrNotFound).Wrap("not found");
  auto value = co_await node_->GetValue(std::move(key), timeout);
  if (!value) co_return value.error().Wrap("not found");
  auto record = json::Decode<protocol::UserRecord>(AsText(*value));
  if (!record) co_return Error::Of(kErrCorruptRecord, "corrupt record: decode: " + record.error().Text());
  // Values come from the network, so each one is verified again before a caller sees it.
  if (Status st = VerifyRecord(*record); !st) {
    co_return Error::Of(kErrCorruptRecord, "corrupt record: " + st.error().Text());
  }
  co_return std::move(*record);
}

Task<Result<protocol::UserRecord>> Registry::Lookup(std::string username, Duration timeout) {
  std::string key = std::string(handles::kUserKeyPrefix) + username;
  auto r = co_await Fetch(std::move(key), timeout);
  co_return r;
}

Task<Result<protocol::UserRecord>> Registry::LookupByPubKey(std::string pubkey, Duration timeout) {
  // The name is copied out under the lock, which is released before the await; a suspended
  // coroutine may resume on another thread, where a shared_mutex must not be unlocked.
  std::string username;
  {
    std::shared_lock lock(reverse_mu_);
    if (auto it = reverse_idx_.find(pubkey); it != reverse_idx_.end()) username = it->second;
  }
  if (!username.empty()) {
    auto r = co_await Lookup(std::move(username), timeout);
    co_return r;
  }
  std::string key = std::string(handles::kUserByPubKeyPrefix) + pubkey;
  auto r = co_await Fetch(std::move(key), timeout);
  co_return r;
}

Task<Status> Registry::RepublishAll(Duration timeout) {
  if (store_ == nullptr || node_ == nullptr) co_return Ok();
  auto records = store_->List();
  if (!records) co_return records.error();
  // Records go one after another, and each put gets the full timeout: three records can take up to
  // six timeouts. `r` refers into `records`, which lives in this coroutine's frame for as long as
  // PutBoth needs it.
  for (const auto& r : *records) {
    Status first = Ok();
    co_await PutBoth(r, json::Encode(r), timeout, first);
    if (!first) log::Printf("registry: republish {}: {}", r.username, first.error().Text());
  }
  co_return Ok();
}

void Registry::MarkConnected(const std::string& username) {
  std::unique_lock lock(connected_mu_);
  connected_.insert(username);
}

void Registry::MarkDisconnected(const std::string& username) {
  std::unique_lock lock(connected_mu_);
  // Names are held once, without a count, so a single call removes a name however often it was
  // marked connected.
  connected_.erase(username);
}

std::vector<std::string> Registry::ConnectedUsernames() const {
  std::shared_lock lock(connected_mu_);
  return {connected_.begin(), connected_.end()};
}

}  // namespace kestrune::identity
