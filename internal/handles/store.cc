/*
 * Keeps channel handle records in one bucket, as JSON under their handle. Put verifies and encodes
 * a record first, then compares creators and writes within one transaction. Get and ListAll decode
 * on every read; Get returns an error for a value that does not decode, while ListAll goes on with
 * the next.
 */
#include "internal/handles/store.h"

#include <string>

#include "lib/log/log.h"

namespace kestrune::handles {

Result<std::unique_ptr<ChannelHandleStore>> ChannelHandleStore::New(kv::Db& db) {
  if (auto st = db.EnsureBuckets({kChannelHandleBucket}); !st) return st.error().Wrap("handles: create bucket");
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<ChannelHandleStore>(new ChannelHandleStore(db));
}

Status ChannelHandleStore::Put(const ChannelHandleRecord& record) {
  if (auto st = record.Verify(); !st) return st.error().Wrap("handles: put verify");
  const std::string value = json::Encode(record);
  // Asks for the bytes of key plus value, so a 4-byte handle with 500 bytes of JSON asks for 504,
  // and a refusal comes back before any transaction starts.
  if (Status room = db_.Room(record.handle.size() + value.size()); !room) return room;
  return db_.UpdateGrouped([&](kv::Txn& txn) -> Status {
    auto raw = txn.Get(kChannelHandleBucket, record.handle);
    if (!raw) return raw.error();
    if (raw->has_value()) {
      // Without this, anyone who owns some channel could take over any
      // handle registered here and lead its subscribers to that channel.
      auto stored = json::Decode<ChannelHandleRecord>(**raw);
      if (stored && stored->creator_pub_key != record.creator_pub_key) return kErrHandleTaken;
    }
    return txn.Put(kChannelHandleBucket, record.handle, value);
  });
}

Result<std::optional<ChannelHandleRecord>> ChannelHandleStore::Get(std::string_view handle) {
  std::optional<ChannelHandleRecord> out;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    // Should the callback run more than once, nothing from an earlier run remains.
    out.reset();
    auto raw = txn.Get(kChannelHandleBucket, handle);
    if (!raw) return raw.error();
    // A missing handle is a success with an empty result, which callers can tell from a failed
    // read.
    if (!raw->has_value()) return Ok();
    auto rec = json::Decode<ChannelHandleRecord>(**raw);
    if (!rec) return rec.error().Wrap("handles: get " + log::Quote(handle));
    out = std::move(*rec);
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<std::vector<ChannelHandleRecord>> ChannelHandleStore::ListAll() {
  std::vector<ChannelHandleRecord> out;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    out.clear();
    auto cur = txn.OpenCursor(kChannelHandleBucket);
    if (!cur) return cur.error();
    // The cursor walks the bucket in key order, which gives the handle order callers see.
    for (auto e = cur->First(); e; e = cur->Next()) {
      auto rec = json::Decode<ChannelHandleRecord>(e->value);
      if (!rec) {
        log::Printf("handles: ListAll: skipping corrupted entry {}: {}", log::Quote(e->key), rec.error().Text());
        continue;
      }
      out.push_back(std::move(*rec));
    }
    return Ok();
  });
  if (!st) return st.error().Wrap("handles: list_all");
  return out;
}

}  // namespace kestrune::handles
