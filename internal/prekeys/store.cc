#include "internal/prekeys/store.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "lib/json/codec.h"

namespace kestrune::prekeys {
namespace {

std::string Prefix(std::string_view owner) { return std::string(owner) + "/"; }
std::string OneTimeKey(std::string_view owner, uint32_t id) { return fmt::format("{}/one/{:010d}", owner, id); }

}  // namespace

Store::Store(std::unique_ptr<kv::Db> db, const Clock& clock)
    : db_(std::move(db)),
      clock_(clock),
      rng_(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count())) {}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const Clock& clock, const kv::Options& options) {
  auto db = kv::OpenWithBuckets(path, "open db", {kBucket}, options);
  if (!db) return db.error();
  return std::unique_ptr<Store>(new Store(std::move(*db), clock));
}

Status Store::Publish(std::string_view owner, const protocol::PreKeyBundlePublication& bundle) {
  if (owner.empty()) return Error::Msg("prekeys: empty pubkey");
  const std::string p = Prefix(owner);
  const std::string signed_json = json::Encode(bundle.signed_prekey);
  const int64_t now = clock_.UnixSeconds();
  std::string ts(8, '\0');
  for (int i = 0; i < 8; ++i) ts[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint64_t>(now) >> (8 * i)) & 0xff);
  std::string kyber_json;
  if (bundle.signed_kyber_prekey) kyber_json = json::Encode(*bundle.signed_kyber_prekey);
  std::vector<std::pair<std::string, std::string>> one_time;
  if (bundle.one_time_prekeys) {
    for (const auto& e : *bundle.one_time_prekeys) one_time.emplace_back(OneTimeKey(owner, e.key_id), json::Encode(e));
  }
  uint64_t bytes = 4 * p.size() + bundle.identity_pub.size() + signed_json.size() + ts.size() + kyber_json.size();
  for (const auto& [k, v] : one_time) bytes += k.size() + v.size();
  if (Status room = db_->Room(bytes); !room) return room;
  return db_->Update([&](kv::Txn& txn) -> Status {
    if (Status st = txn.Put(kBucket, p + "identity", bundle.identity_pub); !st) return st;
    if (Status st = txn.Put(kBucket, p + "signed", signed_json); !st) return st;
    if (Status st = txn.Put(kBucket, p + "signed_ts", ts); !st) return st;
    if (bundle.signed_kyber_prekey) {
      if (Status st = txn.Put(kBucket, p + "kyber", kyber_json); !st) return st;
    }
    for (const auto& [k, v] : one_time) {
      if (Status st = txn.Put(kBucket, k, v); !st) return st;
    }
    return Ok();
  });
}

Result<protocol::PreKeyBundleResponse> Store::Fetch(std::string_view owner) {
  const std::string p = Prefix(owner);
  const std::string one_prefix = p + "one/";
  protocol::PreKeyBundleResponse out;
  Status st = db_->Update([&](kv::Txn& txn) -> Status {
    out = protocol::PreKeyBundleResponse{};  // the transaction may run again
    auto identity = txn.Get(kBucket, p + "identity");
    if (!identity) return identity.error();
    if (!identity->has_value()) return Ok();
    out.found = true;
    out.identity_pub = std::string(**identity);
    auto signed_raw = txn.Get(kBucket, p + "signed");
    if (!signed_raw) return signed_raw.error();
    if (signed_raw->has_value()) {
      auto e = json::Decode<protocol::PreKeyEntry>(**signed_raw);
      if (!e) return e.error();
      out.signed_prekey = std::move(*e);
    }
    auto kyber_raw = txn.Get(kBucket, p + "kyber");
    if (!kyber_raw) return kyber_raw.error();
    if (kyber_raw->has_value()) {
      auto e = json::Decode<protocol::SignedKyberPreKeyEntry>(**kyber_raw);
      if (!e) return e.error();
      out.signed_kyber_prekey = std::move(*e);
    }
    std::vector<std::string> keys;
    {
      auto cursor = txn.OpenCursor(kBucket);
      if (!cursor) return cursor.error();
      for (auto e = cursor->Seek(one_prefix); e && e->key.starts_with(one_prefix); e = cursor->Next()) {
        keys.emplace_back(e->key);
      }
    }
    if (keys.empty()) return Ok();
    size_t pick;
    {
      std::lock_guard lock(rng_mu_);
      pick = std::uniform_int_distribution<size_t>(0, keys.size() - 1)(rng_);
    }
    auto raw = txn.Get(kBucket, keys[pick]);
    if (!raw) return raw.error();
    if (!raw->has_value()) return Error::Msg("prekeys: one-time prekey vanished");
    auto e = json::Decode<protocol::PreKeyEntry>(**raw);
    if (!e) return e.error();
    if (Status del = txn.Delete(kBucket, keys[pick]); !del) return del;
    out.one_time_prekey = std::move(*e);
    out.remaining_one_time = static_cast<int64_t>(keys.size() - 1);
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<uint64_t> Store::CountOneTime(std::string_view owner) {
  const std::string one_prefix = Prefix(owner) + "one/";
  uint64_t n = 0;
  Status st = db_->View([&](kv::Txn& txn) -> Status {
    auto cursor = txn.OpenCursor(kBucket);
    if (!cursor) return cursor.error();
    for (auto e = cursor->Seek(one_prefix); e && e->key.starts_with(one_prefix); e = cursor->Next()) ++n;
    return Ok();
  });
  if (!st) return st.error();
  return n;
}

Status Store::Close() {
  db_->Close();
  return Ok();
}

}  // namespace kestrune::prekeys
