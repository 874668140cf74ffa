#include "internal/channelsubs/store.h"

#include <tuple>

#include "internal/channelsubs/record.h"
#include "lib/json/codec.h"

namespace kestrune::channelsubs {
namespace {

std::string Prefix(std::string_view channel_id) {
  std::string p(channel_id);
  p.push_back('/');
  return p;
}

std::string Key(std::string_view channel_id, std::string_view subscriber) {
  return Prefix(channel_id).append(subscriber);
}

}  // namespace

Result<std::unique_ptr<Store>> Store::New(kv::Db& db, const Clock& clock) {
  if (auto st = db.EnsureBuckets({kBucket}); !st) return st.error();
  return std::unique_ptr<Store>(new Store(db, clock));
}

Status Store::Subscribe(std::string_view channel_id, std::string_view subscriber) {
  const std::string key = Key(channel_id, subscriber);
  const std::string value = json::Encode(SubRecord{clock_.UnixMillis()});
  if (Status room = db_.Room(key.size() + value.size()); !room) return room;
  return db_.UpdateGrouped([&](kv::Txn& txn) -> Status {
    auto existing = txn.Get(kBucket, key);
    if (!existing) return existing.error();
    if (existing->has_value()) return Ok();
    return txn.Put(kBucket, key, value);
  });
}

Status Store::Unsubscribe(std::string_view channel_id, std::string_view subscriber) {
  const std::string key = Key(channel_id, subscriber);
  return db_.UpdateGrouped([&](kv::Txn& txn) { return txn.Delete(kBucket, key); });
}

Result<std::vector<std::string>> Store::List(std::string_view channel_id) {
  std::vector<std::string> out;
  const std::string prefix = Prefix(channel_id);
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    out.clear();
    auto cur = txn.OpenCursor(kBucket);
    if (!cur) return cur.error();
    for (auto e = cur->Seek(prefix); e && e->key.starts_with(prefix); e = cur->Next()) {
      out.emplace_back(e->key.substr(prefix.size()));
    }
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<uint64_t> Store::CountChannel(std::string_view channel_id) {
  uint64_t n = 0;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    auto count = kv::CountPrefix(txn, kBucket, Prefix(channel_id));
    if (!count) return count.error();
    n = *count;
    return Ok();
  });
  if (!st) return st.error();
  return n;
}

Result<uint64_t> Store::Count() { return kv::CountBucket(db_, kBucket); }

Status Store::DeleteChannel(std::string_view channel_id) {
  return db_.Update([&](kv::Txn& txn) -> Status {
    auto n = kv::DeletePrefix(txn, kBucket, Prefix(channel_id));
    if (!n) return n.error();
    return Ok();
  });
}

}  // namespace kestrune::channelsubs
