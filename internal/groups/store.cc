/*
 * Keeps the latest accepted signed snapshot of each group in one bucket, keyed by group id. Put
 * checks the text, member count and signature first, then compares the snapshot with the stored
 * one inside the write transaction. A group's first snapshot must be version 0 and signed by its
 * creator. Get returns the stored text and signature without checking them again.
 */
#include "internal/groups/store.h"

#include <algorithm>
#include <utility>

#include "internal/crypto/documents.h"
#include "lib/json/typed.h"

namespace kestrune::groups {
namespace {

Result<Snapshot> DecodeStored(std::string_view value) {
  auto stored = json::Decode<SignedState>(value);
  if (!stored) return stored.error().Wrap("groups: decode stored record");
  auto snap = json::Decode<Snapshot>(stored->snapshot_json);
  if (!snap) return snap.error().Wrap("groups: decode stored snapshot");
  return snap;
}

bool IsAdmin(const Snapshot& s, std::string_view key) {
  return std::any_of(s.members.begin(), s.members.end(),
                     [&](const Member& m) { return m.pub_key == key && m.role == kRoleAdmin; });
}

}  // namespace

Result<std::unique_ptr<Store>> Store::New(kv::Db& db) {
  if (auto st = db.EnsureBuckets({kBucket}); !st) return st.error();
  return std::unique_ptr<Store>(new Store(db));
}

Result<Snapshot> Store::Put(std::string_view snapshot_json, std::string_view sig_b64, size_t max_members) {
  auto snap = json::ReadTyped<Snapshot>(snapshot_json);
  if (!snap) return snap.error();
  if (snap->members.size() > max_members) return kErrTooManyMembers;
  if (!crypto::VerifySnapshotSig(snapshot_json, snap->signed_by_admin_pub_key, sig_b64)) return kErrBadSig;

  // The text is stored as received, not re-encoded, because the signature was checked over exactly
  // these bytes.
  const std::string value = json::Encode(SignedState{std::string(snapshot_json), std::string(sig_b64)});
  if (Status room = db_.Room(snap->group_id.size() + value.size()); !room) return room.error();
  Status st = db_.Update([&](kv::Txn& txn) -> Status {
    auto raw = txn.Get(kBucket, snap->group_id);
    if (!raw) return raw.error();
    if (raw->has_value()) {
      auto stored = DecodeStored(**raw);
      if (!stored) return stored.error();
      // An equal version is refused too: with 3 stored, 3 fails while 4 or 6 passes, so gaps are
      // allowed.
      if (stored->version >= snap->version) return kErrStaleVersion;
      // The role is looked up in the stored snapshot, so a new one can't make its own signer an
      // admin.
      if (!IsAdmin(*stored, snap->signed_by_admin_pub_key)) return kErrNotAdmin;
    } else {
      if (snap->version != 0) return kErrStaleVersion;
      if (snap->signed_by_admin_pub_key != snap->created_by_pub_key) return kErrBadV0Creator;
    }
    return txn.Put(kBucket, snap->group_id, value);
  });
  if (!st) return st.error();
  return snap;
}

Result<std::optional<SignedState>> Store::Get(std::string_view group_id) {
  std::optional<SignedState> out;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    auto raw = txn.Get(kBucket, group_id);
    if (!raw) return raw.error();
    // An unknown group is a success with an empty result, not an error.
    if (!raw->has_value()) return Ok();
    auto stored = json::Decode<SignedState>(**raw);
    if (!stored) return stored.error().Wrap("groups: decode stored record");
    out = std::move(*stored);
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

}  // namespace kestrune::groups
