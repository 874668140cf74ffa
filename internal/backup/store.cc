/*
 * Keeps one backup record per owner key in a key-value bucket. Writes check the owner's length,
 * encode the record into a flat value and ask the database for room before opening a transaction;
 * reads run the same steps backwards through DecodeValue. The owner is stored only as the key, so
 * decoding needs it passed in again. Failures travel back as Status or Result values.
 */
#include "internal/backup/store.h"

#include <cstring>

namespace kestrune::backup {

namespace {

constexpr size_t kHeader = 12;

Status CheckOwner(ByteView owner, const char* what) {
  if (owner.size() != kOwnerSize) return Error::Msg(what);
  return Ok();
}

std::string_view AsKey(ByteView owner) { return AsText(owner); }

}  // namespace

Bytes EncodeValue(const Record& rec) {
  Bytes out(kHeader + rec.sig_b64.size() + rec.blob.size());
  // Shifting is done on the unsigned form, and the decoder casts back, so negative times survive:
  // -2 is written as seven 0xff bytes and 0xfe.
  const auto ts = static_cast<uint64_t>(rec.ts_ms);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(ts >> (56 - 8 * i));
  const auto sig_len = static_cast<uint32_t>(rec.sig_b64.size());
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(sig_len >> (24 - 8 * i));
  std::memcpy(out.data() + kHeader, rec.sig_b64.data(), rec.sig_b64.size());
  // An empty blob may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!rec.blob.empty()) std::memcpy(out.data() + kHeader + rec.sig_b64.size(), rec.blob.data(), rec.blob.size());
  return out;
}

Result<Record> DecodeValue(ByteView owner_pub, ByteView value) {
  if (value.size() < kHeader) return Error(kErrShortRecord);
  uint64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = ts << 8 | value[i];
  uint32_t sig_len = 0;
  for (int i = 8; i < 12; ++i) sig_len = sig_len << 8 | value[i];
  // The size check above keeps this subtraction from wrapping. A 16-byte value leaves 4 bytes
  // after the header, so a sig_len of 4 passes with an empty blob and 5 is refused.
  if (sig_len > value.size() - kHeader) return Error(kErrSigLenOverflow);
  Record rec;
  rec.owner_pub.assign(owner_pub.begin(), owner_pub.end());
  rec.ts_ms = static_cast<int64_t>(ts);
  rec.sig_b64.assign(reinterpret_cast<const char*>(value.data()) + kHeader, sig_len);
  rec.blob.assign(value.begin() + kHeader + sig_len, value.end());
  return rec;
}

Result<std::unique_ptr<Store>> Store::New(kv::Db& db) {
  if (Status st = db.EnsureBuckets({kBucket}); !st) return st.error().Wrap("backup: create bucket");
  return std::unique_ptr<Store>(new Store(db));
}

Status Store::Put(const Record& rec) {
  if (Status st = CheckOwner(rec.owner_pub, "backup: OwnerPub must be 32 bytes"); !st) return st;
  const Bytes value = EncodeValue(rec);
  if (Status room = db_.Room(kOwnerSize + value.size()); !room) return room;
  return db_.Update([&](kv::Txn& txn) { return txn.Put(kBucket, AsKey(rec.owner_pub), AsText(value)); });
}

Status Store::PutIfNewer(const Record& rec) {
  if (Status st = CheckOwner(rec.owner_pub, "backup: OwnerPub must be 32 bytes"); !st) return st;
  const Bytes value = EncodeValue(rec);
  // A replacement needs room too: the new value is written before the old
  // one's pages are free.
  if (Status room = db_.Room(kOwnerSize + value.size()); !room) return room;
  return db_.Update([&](kv::Txn& txn) -> Status {
    // Two layers to test: the Result says whether the lookup worked, the optional inside it
    // whether the owner has a backup. With none stored, the record is written whatever its time.
    auto stored = txn.Get(kBucket, AsKey(rec.owner_pub));
    if (!stored) return stored.error();
    if (*stored) {
      auto old = DecodeValue(rec.owner_pub, AsBytes(**stored));
      if (!old) return old.error();
      // Equality counts as stale: with 100 stored, 99 and 100 are refused and 101 is written.
      if (old->ts_ms >= rec.ts_ms) return kErrStale;
    }
    return txn.Put(kBucket, AsKey(rec.owner_pub), AsText(value));
  });
}

Result<std::optional<Record>> Store::Get(ByteView owner_pub) {
  if (Status st = CheckOwner(owner_pub, "backup: ownerPub must be 32 bytes"); !st) return st.error();
  std::optional<Record> found;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    auto stored = txn.Get(kBucket, AsKey(owner_pub));
    if (!stored) return stored.error();
    // No backup is a success that leaves `found` empty, so callers can tell it from a failed read.
    if (!*stored) return Ok();
    auto rec = DecodeValue(owner_pub, AsBytes(**stored));
    if (!rec) return rec.error();
    // DecodeValue copied the bytes into the record, so it stays valid after the transaction ends.
    found = std::move(*rec);
    return Ok();
  });
  if (!st) return st.error();
  return found;
}

}  // namespace kestrune::backup
