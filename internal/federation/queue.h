#pragma once

// The durable queue of envelope copies that could not be handed to another
// node yet; the retrier works through it.
//
//   bucket "pending_forward": key <target> 0x00 <envelope id>, value the
//   Pending JSON {"target","envelope","is_request","enqueued_at"}
//
// The target is a home node's peer ID text, or a peer multiaddr text. A
// second copy of one envelope for one target replaces the first.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/records.h"
#include "lib/base/error.h"
#include "lib/kv/kv.h"

namespace kestrune::federation {

inline constexpr std::string_view kPendingBucket = "pending_forward";

struct Pending {
  std::string target;
  protocol::Envelope envelope;
  bool is_request = false;
  int64_t enqueued_at = 0;  // Unix seconds

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("target", &Pending::target), json::Field("envelope", &Pending::envelope),
                      json::Field("is_request", &Pending::is_request),
                      json::Field("enqueued_at", &Pending::enqueued_at));
};

// The key of one copy.
std::string PendingKey(std::string_view target, std::string_view envelope_id);

class Queue {
 public:
  // Creates the bucket when missing ("federation queue: create bucket:
  // <cause>"). The queue owns the database from here on.
  static Result<std::unique_ptr<Queue>> New(std::unique_ptr<kv::Db> db);

  // kv::kErrStorageFull, with nothing queued, when the database has no
  // room for the entry.
  Status Put(const Pending& entry);
  // Every entry that decodes, in key order; the others are skipped.
  Result<std::vector<Pending>> List();
  Status Delete(std::string_view target, std::string_view envelope_id);
  // Deletes the copies of one envelope for every target, in one transaction.
  Status DeleteAllForEnv(std::string_view envelope_id);
  // Deletes every entry queued before `cutoff` (Unix seconds), in one
  // transaction; entries that do not decode stay.
  Status PurgeExpired(int64_t cutoff);
  void Close();
  // False once Close has begun.
  bool IsOpen() const { return db_->IsOpen(); }

 private:
  explicit Queue(std::unique_ptr<kv::Db> db) : db_(std::move(db)) {}
  // Deletes, in one write transaction, every key `match` picks.
  Status DeleteWhere(const std::function<bool(const kv::Entry&)>& match);
  std::unique_ptr<kv::Db> db_;
};

}  // namespace kestrune::federation
