/*
 * Runs each read or write of user records as one transaction on the users bucket, with JSON
 * encoding on the way in and decoding on the way out. Results leave a transaction through captured
 * locals and are returned only if it succeeded.
 */
#include "internal/identity/store.h"

#include "lib/json/codec.h"

namespace kestrune::identity {

Result<std::unique_ptr<Store>> Store::New(std::unique_ptr<kv::Db> db) {
  if (Status st = db->EnsureBuckets({kUsersBucket}); !st) return st.error().Wrap("identity store: create bucket");
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<Store>(new Store(std::move(db)));
}

Status Store::Room(const protocol::UserRecord& record) const {
  // Counts key plus encoded value, the same sum Put checks before it writes.
  return db_->Room(record.username.size() + json::Encode(record).size());
}

Status Store::Put(const protocol::UserRecord& record) {
  const std::string value = json::Encode(record);
  if (Status room = db_->Room(record.username.size() + value.size()); !room) return room;
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto existing = txn.Get(kUsersBucket, record.username);
    if (!existing) return existing.error();
    if (existing->has_value()) {
      auto stored = json::Decode<protocol::UserRecord>(**existing);
      // With ts 3 stored, a new 5 or another 3 changes nothing, while a 1 replaces it. A stored
      // value that does not decode is overwritten.
      if (stored && record.ts >= stored->ts) return Ok();
    }
    return txn.Put(kUsersBucket, record.username, value);
  });
}

Status Store::Delete(std::string_view username) {
  return db_->Update([&](kv::Txn& txn) { return txn.Delete(kUsersBucket, username); });
}

Result<uint64_t> Store::Count() {
  uint64_t n = 0;
  Status st = db_->View([&](kv::Txn& txn) -> Status {
    auto c = txn.Count(kUsersBucket);
    if (!c) return c.error();
    n = *c;
    return Ok();
  });
  if (!st) return st.error();
  return n;
}

Result<std::vector<protocol::UserRecord>> Store::List() {
  std::vector<protocol::UserRecord> out;
  Status st = db_->View([&](kv::Txn& txn) -> Status {
    auto cursor = txn.OpenCursor(kUsersBucket);
    if (!cursor) return cursor.error();
    for (auto e = cursor->First(); e; e = cursor->Next()) {
      if (auto r = json::Decode<protocol::UserRecord>(e->value)) out.push_back(std::move(*r));
    }
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Status Store::Close() {
  db_->Close();
  return Ok();
}

}  // namespace kestrune::identity
