#include "internal/federation/queue.h"

#include "lib/json/codec.h"

namespace kestrune::federation {

std::string PendingKey(std::string_view target, std::string_view envelope_id) {
  std::string key;
  key.reserve(target.size() + 1 + envelope_id.size());
  key.append(target);
  key.push_back('\0');
  key.append(envelope_id);
  return key;
}

Result<std::unique_ptr<Queue>> Queue::New(std::unique_ptr<kv::Db> db) {
  if (Status st = db->EnsureBuckets({kPendingBucket}); !st) return st.error().Wrap("federation queue: create bucket");
  return std::unique_ptr<Queue>(new Queue(std::move(db)));
}

Status Queue::Put(const Pending& entry) {
  const std::string value = json::Encode(entry);
  const std::string key = PendingKey(entry.target, entry.envelope.id);
  if (Status room = db_->Room(key.size() + value.size()); !room) return room;
  return db_->Update([&](kv::Txn& txn) { return txn.Put(kPendingBucket, key, value); });
}

Result<std::vector<Pending>> Queue::List() {
  std::vector<Pending> out;
  Status st = db_->View([&](kv::Txn& txn) -> Status {
    auto cursor = txn.OpenCursor(kPendingBucket);
    if (!cursor) return cursor.error();
    for (auto e = cursor->First(); e; e = cursor->Next()) {
      if (auto p = json::Decode<Pending>(e->value)) out.push_back(std::move(*p));
    }
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Status Queue::Delete(std::string_view target, std::string_view envelope_id) {
  const std::string key = PendingKey(target, envelope_id);
  return db_->Update([&](kv::Txn& txn) { return txn.Delete(kPendingBucket, key); });
}

Status Queue::DeleteWhere(const std::function<bool(const kv::Entry&)>& match) {
  return db_->Update([&](kv::Txn& txn) -> Status {
    std::vector<std::string> doomed;
    {
      auto cursor = txn.OpenCursor(kPendingBucket);
      if (!cursor) return cursor.error();
      for (auto e = cursor->First(); e; e = cursor->Next()) {
        if (match(*e)) doomed.emplace_back(e->key);
      }
    }
    for (const auto& key : doomed) {
      if (Status st = txn.Delete(kPendingBucket, key); !st) return st;
    }
    return Ok();
  });
}

Status Queue::DeleteAllForEnv(std::string_view envelope_id) {
  // Targets never hold a zero byte, so the id is everything after the first.
  return DeleteWhere([envelope_id](const kv::Entry& e) {
    const size_t sep = e.key.find('\0');
    return sep != std::string_view::npos && e.key.substr(sep + 1) == envelope_id;
  });
}

Status Queue::PurgeExpired(int64_t cutoff) {
  return DeleteWhere([cutoff](const kv::Entry& e) {
    auto p = json::Decode<Pending>(e.value);
    return p && p->enqueued_at < cutoff;
  });
}

void Queue::Close() { db_->Close(); }

}  // namespace kestrune::federation
