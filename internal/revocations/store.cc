#include "internal/revocations/store.h"

#include <utility>

#include "internal/crypto/canonical.h"
#include "internal/crypto/keys.h"

namespace kestrune::revocations {
namespace {

std::string PairKey(std::string_view revoker, std::string_view sender) {
  std::string key;
  key.reserve(revoker.size() + 1 + sender.size());
  key.append(revoker).append("/").append(sender);
  return key;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const kv::Options& options) {
  auto db = kv::OpenWithBuckets(path, "open revocations db", {kBucket}, options);
  if (!db) return db.error();
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

Status Store::Publish(std::string_view revoker, std::string_view sender, ByteView sig) {
  auto revoker_key = crypto::DecodePublicKey(revoker);
  if (!revoker_key) return kErrInvalidSignature;
  if (!crypto::DecodePublicKey(sender)) return kErrInvalidSignature;
  Bytes input;
  try {
    input = crypto::RevokeInput(sender);
  } catch (const crypto::CanonicalError&) {
    return kErrInvalidSignature;
  }
  if (!crypto::Verify(*revoker_key, input, sig)) return kErrInvalidSignature;
  const std::string key = PairKey(revoker, sender);
  const std::string_view value = AsText(sig);
  if (Status room = db_->Room(key.size() + value.size()); !room) return room;
  return db_->Update([&](kv::Txn& txn) { return txn.Put(kBucket, key, value); });
}

Result<bool> Store::IsRevoked(std::string_view revoker, std::string_view sender) {
  const std::string key = PairKey(revoker, sender);
  bool found = false;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto v = txn.Get(kBucket, key);
    if (!v) return v.error();
    found = v->has_value();
    return Ok();
  });
  if (!st) return st.error();
  return found;
}

Status Store::Unblock(std::string_view revoker, std::string_view sender) {
  const std::string key = PairKey(revoker, sender);
  return db_->Update([&](kv::Txn& txn) { return txn.Delete(kBucket, key); });
}

Status Store::Close() {
  db_->Close();
  return Ok();
}

}  // namespace kestrune::revocations
