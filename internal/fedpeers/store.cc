/*
 * Keeps neighbour records as JSON values in one bucket of the key-value database, keyed by peer
 * ID. New creates the bucket before handing out a Store, so the other methods can rely on it; each
 * of them runs in a transaction of its own, and a read followed by a Put is therefore not atomic.
 */
#include "internal/fedpeers/store.h"

namespace kestrune::fedpeers {

Result<std::unique_ptr<Store>> Store::New(kv::Db& db) {
  if (Status st = db.EnsureBuckets({kBucket}); !st) return st.error().Wrap("fedpeers: create bucket");
  return std::unique_ptr<Store>(new Store(db));
}

Status Store::Put(const Neighbor& n) {
  const std::string value = json::Encode(n);
  return db_.Update([&](kv::Txn& txn) { return txn.Put(kBucket, n.peer_id, value); });
}

Result<std::optional<Neighbor>> Store::Get(std::string_view peer_id) {
  std::optional<Neighbor> found;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    auto v = txn.Get(kBucket, peer_id);
    if (!v) return v.error();
    // A missing key is success with an empty result, which callers can tell from a failed read.
    if (!*v) return Ok();
    auto n = json::Decode<Neighbor>(**v);
    if (!n) return n.error();
    found = std::move(*n);
    return Ok();
  });
  if (!st) return st.error();
  return found;
}

Result<std::vector<Neighbor>> Store::List() {
  std::vector<Neighbor> out;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    // Starting empty keeps the list free of duplicates should the callback run more than once.
    out.clear();
    auto cursor = txn.OpenCursor(kBucket);
    if (!cursor) return cursor.error();
    for (auto e = cursor->First(); e; e = cursor->Next()) {
      // One unreadable record does not hide the others.
      if (auto n = json::Decode<Neighbor>(e->value)) out.push_back(std::move(*n));
    }
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Status Store::Delete(std::string_view peer_id) {
  return db_.Update([&](kv::Txn& txn) { return txn.Delete(kBucket, peer_id); });
}

Result<uint64_t> Store::Count() { return kv::CountBucket(db_, kBucket); }

}  // namespace kestrune::fedpeers
