#include "internal/banlist/store.h"

namespace kestrune::banlist {

Result<std::unique_ptr<Store>> Store::New(kv::Db& db, const Clock& clock) {
  if (Status st = db.EnsureBuckets({kBucket}); !st) return st.error().Wrap("banlist: create bucket");
  return std::unique_ptr<Store>(new Store(db, clock));
}

Status Store::Ban(std::string_view pubkey, std::string_view reason) {
  const std::string value = json::Encode(Record{std::string(pubkey), std::string(reason), clock_.UnixMillis()});
  return db_.Update([&](kv::Txn& txn) { return txn.Put(kBucket, pubkey, value); });
}

Status Store::Unban(std::string_view pubkey) {
  return db_.Update([&](kv::Txn& txn) { return txn.Delete(kBucket, pubkey); });
}

Result<bool> Store::IsBanned(std::string_view pubkey) {
  bool banned = false;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    auto v = txn.Get(kBucket, pubkey);
    if (!v) return v.error();
    banned = v->has_value();
    return Ok();
  });
  if (!st) return st.error();
  return banned;
}

Result<std::vector<Record>> Store::List() {
  std::vector<Record> out;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    out.clear();
    auto cursor = txn.OpenCursor(kBucket);
    if (!cursor) return cursor.error();
    for (auto e = cursor->First(); e; e = cursor->Next()) {
      if (auto rec = json::Decode<Record>(e->value)) out.push_back(std::move(*rec));
    }
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<uint64_t> Store::Count() { return kv::CountBucket(db_, kBucket); }

}  // namespace kestrune::banlist
