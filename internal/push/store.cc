/*
 * Keeps push tokens in one bucket, keyed by user and device, with each record stored as JSON.
 * Listing and counting walk the keys that share a user's prefix, while deleting by token has to
 * scan the whole bucket because the token is part of the value. Writes run in Update transactions
 * and reads in View ones.
 */
#include "internal/push/store.h"

#include <fmt/format.h>

#include "lib/limits/refusals.h"
#include "lib/log/log.h"

namespace kestrune::push {

namespace {
// The slash ends the user part: the prefix alice/ matches alice/phone but not alice2/phone. An
// empty device tag yields that prefix.
std::string Key(std::string_view key_text, std::string_view device_tag) {
  std::string key(key_text);
  key += '/';
  key += device_tag;
  return key;
}
}  // namespace

Result<std::unique_ptr<Store>> Store::New(kv::Db& db) {
  if (Status st = db.EnsureBuckets({kBucket}); !st) return st.error();
  return std::unique_ptr<Store>(new Store(db));
}

Status Store::Register(std::string_view key_text, std::string_view device_tag, const TokenRecord& rec) {
  // The first limit exceeded, in this order, decides the error. These checks come before any
  // encoding or database work.
  const ErrorId* too_large = rec.token.size() > kMaxTokenBytes         ? &kErrTokenTooLarge
                             : device_tag.size() > kMaxDeviceTagBytes  ? &kErrDeviceTagTooLarge
                             : rec.platform.size() > kMaxPlatformBytes ? &kErrPlatformTooLarge
                                                                       : nullptr;
  if (too_large != nullptr) {
    limits::Refused(limits::Refusal::kPushTokenSize);
    return Error(*too_large);
  }
  const std::string value = json::Encode(rec);
  const std::string key = Key(key_text, device_tag);
  const std::string prefix = Key(key_text, "");
  if (Status room = db_.Room(key.size() + value.size()); !room) return room;
  // Counted in the write transaction that adds the record, so that two
  // registrations at once cannot both take the last place. A key text never
  // holds "/", so the prefix is exactly this user's devices.
  Status st = db_.Update([&](kv::Txn& txn) -> Status {
    auto existing = txn.Get(kBucket, key);
    if (!existing) return existing.error();
    // Replacing the token of a known device adds no record, so it skips the count and still works
    // for a user at the limit.
    if (!existing->has_value()) {
      auto cursor = txn.OpenCursor(kBucket);
      if (!cursor) return cursor.error();
      size_t devices = 0;
      for (auto e = cursor->Seek(prefix); e && e->key.starts_with(prefix); e = cursor->Next()) {
        // With a limit of 3, the third device found refuses the new one, which would be the
        // fourth.
        if (++devices >= kMaxTokensPerKey) return kErrTooManyTokens;
      }
    }
    return txn.Put(kBucket, key, value);
  });
  if (!st && st.error().Is(kErrTooManyTokens)) limits::Refused(limits::Refusal::kPushTokensPerKey);
  return st;
}

Status Store::Unregister(std::string_view key_text, std::string_view device_tag) {
  const std::string key = Key(key_text, device_tag);
  return db_.Update([&](kv::Txn& txn) { return txn.Delete(kBucket, key); });
}

Result<std::vector<TokenRecord>> Store::ListByPubkey(std::string_view key_text, size_t max) {
  const std::string prefix = Key(key_text, "");
  std::vector<TokenRecord> out;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    out.clear();
    auto cursor = txn.OpenCursor(kBucket);
    if (!cursor) return cursor.error();
    for (auto e = cursor->Seek(prefix); e && e->key.starts_with(prefix) && out.size() < max; e = cursor->Next()) {
      // A record that does not decode is skipped and does not count toward max.
      if (auto rec = json::Decode<TokenRecord>(e->value)) out.push_back(std::move(*rec));
    }
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Status Store::DeleteToken(std::string_view token) {
  return db_.Update([&](kv::Txn& txn) -> Status {
    // Matching keys are copied first and deleted after the walk, so the bucket does not change
    // under the cursor. Several users may hold the same token, and all of their records go; with
    // no match the call still succeeds.
    std::vector<std::string> keys;
    auto cursor = txn.OpenCursor(kBucket);
    if (!cursor) return cursor.error();
    for (auto e = cursor->First(); e; e = cursor->Next()) {
      auto rec = json::Decode<TokenRecord>(e->value);
      if (rec && rec->token == token) keys.emplace_back(e->key);
    }
    for (const auto& key : keys) {
      if (Status st = txn.Delete(kBucket, key); !st) return st.error().Wrap(fmt::format("delete {}", log::Quote(key)));
    }
    return Ok();
  });
}

}  // namespace kestrune::push
