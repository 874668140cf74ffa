/*
 * Stores bans in a key-value bucket, one JSON record under each banned key's text. Opening the
 * store first creates the bucket, then rewrites entries whose key is not in canonical form, and
 * only then hands out a Store. After that each operation is a single transaction on the exact text
 * it is given, with no conversion of its own.
 */
#include "internal/banlist/store.h"

#include <utility>

#include <fmt/format.h>

#include "internal/crypto/keys.h"
#include "lib/log/log.h"

namespace kestrune::banlist {

namespace {

Status RewriteLegacyKeys(kv::Db& db) {
  std::vector<std::string> logs;
  Status st = db.Update([&](kv::Txn& txn) -> Status {
    // Starts empty on each run of this function, so lines would not be doubled if the transaction
    // body ran again.
    logs.clear();
    // Changes are collected during the walk and applied after it, so the bucket is not modified
    // under the cursor. The keys are copied for the same reason.
    std::vector<std::pair<std::string, std::string>> moves;  // stored text → key text ("" to drop)
    auto cursor = txn.OpenCursor(kBucket);
    if (!cursor) return cursor.error();
    for (auto e = cursor->First(); e; e = cursor->Next()) {
      auto key = crypto::CanonicalPublicKeyText(e->key);
      // Entries already in canonical form are left alone, so opening the store a second time finds
      // nothing to move.
      if (key && *key == e->key) continue;
      moves.emplace_back(std::string(e->key), key ? std::move(*key) : std::string());
    }
    for (const auto& [stored, key] : moves) {
      if (!key.empty()) {
        auto taken = txn.Get(kBucket, key);
        if (!taken) return taken.error();
        // A ban already under the canonical text keeps its own reason and time; the other spelling
        // is just deleted below. The same happens to the later of two spellings of one key, as the
        // earlier has been moved by then.
        if (!taken->has_value()) {
          auto value = txn.Get(kBucket, stored);
          if (!value) return value.error();
          Record rec;
          if (value->has_value()) {
            // If the old value does not decode, the ban still moves, with an empty reason and a
            // time of 0.
            if (auto old = json::Decode<Record>(**value)) rec = std::move(*old);
          }
          rec.pubkey = key;
          if (Status put = txn.Put(kBucket, key, json::Encode(rec)); !put) return put;
        }
        logs.push_back(fmt::format("banlist: ban of {} moved to the key text {}", log::Quote(stored), key));
      } else {
        logs.push_back(fmt::format("banlist: ban of {} dropped: not a public key", log::Quote(stored)));
      }
      if (Status del = txn.Delete(kBucket, stored); !del) return del;
    }
    return Ok();
  });
  // Logged only once the update has succeeded, so no line reports a move that was not kept.
  if (st) {
    for (const auto& line : logs) log::Line(line);
  }
  return st;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::New(kv::Db& db, const Clock& clock) {
  if (Status st = db.EnsureBuckets({kBucket}); !st) return st.error().Wrap("banlist: create bucket");
  if (Status st = RewriteLegacyKeys(db); !st) return st.error().Wrap("banlist: rewrite keys");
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
    // The key's presence alone decides. The value is not decoded, so an entry that List skips as
    // unreadable still bans its key.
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
