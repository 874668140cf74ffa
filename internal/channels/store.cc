#include "internal/channels/store.h"

#include <algorithm>
#include <utility>

#include "internal/crypto/documents.h"
#include "lib/json/typed.h"

namespace kestrune::channels {
namespace {

bool Listed(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

Result<Snapshot> DecodeStored(std::string_view value) {
  auto stored = json::Decode<SignedState>(value);
  if (!stored) return stored.error().Wrap("channels: decode stored record");
  auto snap = json::Decode<Snapshot>(stored->snapshot_json);
  if (!snap) return snap.error().Wrap("channels: decode stored snapshot");
  return snap;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::New(kv::Db& db) {
  if (auto st = db.EnsureBuckets({kBucket}); !st) return st.error();
  return std::unique_ptr<Store>(new Store(db));
}

Result<Snapshot> Store::Put(std::string_view snapshot_json, std::string_view sig_b64) {
  auto snap = json::ReadTyped<Snapshot>(snapshot_json);
  if (!snap) return snap.error();
  if (snap->channel_id.find('/') != std::string::npos) return kErrBadJson;
  if (!crypto::VerifySnapshotSig(snapshot_json, snap->signed_by_admin_pub_key, sig_b64)) return kErrBadSig;

  const std::string value = json::Encode(SignedState{std::string(snapshot_json), std::string(sig_b64)});
  if (Status room = db_.Room(snap->channel_id.size() + value.size()); !room) return room.error();
  Status st = db_.Update([&](kv::Txn& txn) -> Status {
    auto raw = txn.Get(kBucket, snap->channel_id);
    if (!raw) return raw.error();
    if (raw->has_value()) {
      auto stored = DecodeStored(**raw);
      if (!stored) return stored.error();
      if (stored->version >= snap->version) return kErrStaleVersion;
      // The admins of the version being replaced decide.
      if (!Listed(stored->admins, snap->signed_by_admin_pub_key)) return kErrNotAdmin;
    } else {
      if (snap->version != 0) return kErrStaleVersion;
      if (snap->signed_by_admin_pub_key != snap->created_by_pub_key) return kErrBadV0Creator;
      if (!Listed(snap->admins, snap->created_by_pub_key)) return kErrBadV0Creator;
    }
    return txn.Put(kBucket, snap->channel_id, value);
  });
  if (!st) return st.error();
  return snap;
}

Result<std::optional<SignedState>> Store::Get(std::string_view channel_id) {
  std::optional<SignedState> out;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    auto raw = txn.Get(kBucket, channel_id);
    if (!raw) return raw.error();
    if (!raw->has_value()) return Ok();
    auto stored = json::Decode<SignedState>(**raw);
    if (!stored) return stored.error().Wrap("channels: decode stored record");
    if (auto snap = json::Decode<Snapshot>(stored->snapshot_json); !snap) {
      return snap.error().Wrap("channels: decode stored snapshot");
    }
    out = std::move(*stored);
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<std::optional<Snapshot>> Store::Stored(std::string_view channel_id) {
  std::optional<Snapshot> out;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    auto raw = txn.Get(kBucket, channel_id);
    if (!raw) return raw.error();
    if (!raw->has_value()) return Ok();
    auto snap = DecodeStored(**raw);
    if (!snap) return snap.error();
    out = std::move(*snap);
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<std::optional<bool>> Store::IsAdmin(std::string_view channel_id, std::string_view key) {
  auto snap = Stored(channel_id);
  if (!snap) return snap.error();
  if (!*snap) return std::optional<bool>();
  return std::optional<bool>(Listed((*snap)->admins, key));
}

Result<std::optional<bool>> Store::CommentsEnabled(std::string_view channel_id) {
  auto snap = Stored(channel_id);
  if (!snap) return snap.error();
  if (!*snap) return std::optional<bool>();
  return std::optional<bool>((*snap)->comments_enabled);
}

Status Store::Delete(std::string_view channel_id) {
  return db_.Update([&](kv::Txn& txn) { return txn.Delete(kBucket, channel_id); });
}

Result<uint64_t> Store::Count() { return kv::CountBucket(db_, kBucket); }

}  // namespace kestrune::channels
