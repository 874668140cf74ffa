#pragma once

// The home mailbox: envelopes for users who were offline when they arrived,
// kept until acknowledged, evicted (requests beyond the per-recipient cap) or
// purged by age.
//
// One bucket, "envelopes". Key (bytewise order groups a recipient's entries,
// puts contact envelopes before requests, and orders each class by time):
//
//   <to> "/" <class> "/" <ts, 20 chars> "-" <id>
//
//   class  "C" contact envelope, "R" first-contact request
//   ts     decimal, zero-padded to 20 characters; a negative value keeps its
//          "-" first and is padded to 20 in all ("-0000000000000000005")
//
// Value: the Envelope as JSON. Same recipient, class, ts and id -> same key,
// the later Put replaces the earlier.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/protocol/records.h"
#include "lib/base/error.h"
#include "lib/kv/kv.h"

namespace kestrune::homenode {

inline constexpr std::string_view kBucket = "envelopes";
// A recipient keeps at most this many request entries after any Put.
inline constexpr size_t kMaxRequests = 100;
// LMDB's key limit; an envelope whose key would be longer cannot be stored.
inline constexpr size_t kMaxKeySize = 511;

inline constexpr ErrorId kErrKeyTooLong{"homenode: envelope key longer than 511 bytes"};

// The entry key of an envelope (layout above).
std::string EnvelopeKey(const protocol::Envelope& envelope, bool is_request);

class Store {
 public:
  // Opens (creating) the database file and the bucket. Open errors read
  // "open db: <cause>"; a bucket creation error is returned as it comes.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, const kv::Options& options = {});

  // Stores the envelope; for a request, first evicts the recipient's oldest
  // requests so that 100 remain including this one. One transaction.
  // kv::kErrStorageFull, with nothing stored, when the database has no room
  // for it (kv::Db::Room).
  Status Put(const protocol::Envelope& envelope, bool is_request);
  // Put of an envelope whose sender was already told it is safe (one a
  // closing connection hands back): never refused for want of room, which
  // would lose it; only the disk itself can fail it.
  Status PutAcknowledged(const protocol::Envelope& envelope, bool is_request);
  // Put for coroutines: the same transaction (and the same room check),
  // queued for the next group commit without holding a thread while it is
  // written and synced; resumes on the caller's executor once the envelope
  // is durable (or with the error). The envelope is encoded before the
  // first suspension.
  boost::asio::awaitable<Status> PutAsync(const protocol::Envelope& envelope, bool is_request);
  // Remove for coroutines, as PutAsync.
  boost::asio::awaitable<Result<std::optional<std::string>>> RemoveAsync(std::string recipient, std::string id);
  // RemoveAsync of several ids of one recipient in one transaction, in
  // order: the sender of each removed entry, nothing for an id that matched
  // none. On an error nothing is removed.
  boost::asio::awaitable<Result<std::vector<std::optional<std::string>>>> RemoveAllAsync(std::string recipient,
                                                                                           std::vector<std::string> ids);
  // Every envelope of the recipient in key order (contacts by time, then
  // requests by time). Values that do not decode are skipped.
  Result<std::vector<protocol::Envelope>> List(std::string_view recipient);
  // Whether the recipient has any envelope stored: one key lookup, cheap
  // enough to make on a network thread.
  Result<bool> HasAny(std::string_view recipient);
  // Deletes the first entry of the recipient (key order) whose id matches;
  // no match is not an error.
  Status Delete(std::string_view recipient, std::string_view id);
  // Delete, telling whose envelope went: the sender (`from`) of the deleted
  // entry, or nothing when no entry matched.
  Result<std::optional<std::string>> Remove(std::string_view recipient, std::string_view id);

  // One bounded page of List: the envelopes of the recipient in key order
  // after `after_key` (from the first when empty), as many as fit in
  // `max_bytes` of stored value (always at least one). `next_key` is the
  // key of the page's last entry, to pass as `after_key` for the next page;
  // it is empty when the page reached the recipient's last entry.
  struct Page {
    std::vector<protocol::Envelope> envelopes;
    std::string next_key;
  };
  Result<Page> ListPage(std::string_view recipient, std::string_view after_key, size_t max_bytes);
  // Deletes every envelope with ts < cutoff (Unix seconds); undecodable
  // values are kept.
  Status PurgeExpired(int64_t cutoff);
  Result<uint64_t> Count();
  // Entries per recipient (the key text before the first "/"; keys without
  // one, or starting with one, are not counted).
  Result<std::map<std::string, uint64_t>> CountByRecipient();
  Status Close();
  // False once Close has begun.
  bool IsOpen() const { return db_->IsOpen(); }

 private:
  explicit Store(std::unique_ptr<kv::Db> db) : db_(std::move(db)) {}
  std::unique_ptr<kv::Db> db_;
};

}  // namespace kestrune::homenode
