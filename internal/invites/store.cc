/*
 * Keeps signed invites in one bucket and an index by owner in another. Publish verifies the
 * owner's signature and writes both entries; Claim signs a receipt with the node key and saves it
 * inside the invite, where Pending later finds it through the index; Cancel and Janitor remove an
 * invite along with its index entry. A state check and the writes it allows share one transaction.
 * Claim and Janitor take the time from the clock given to Open, which must outlive the store.
 */
#include "internal/invites/store.h"

#include <sodium.h>

#include <utility>

#include "internal/crypto/canonical.h"
#include "internal/crypto/keys.h"

namespace kestrune::invites {
namespace {

// The owner comes first so that one owner's invites sit next to each other and can be read as a
// prefix range.
std::string OwnerKey(std::string_view owner, std::string_view invite_id) {
  std::string key;
  key.reserve(owner.size() + 1 + invite_id.size());
  key.append(owner).append("/").append(invite_id);
  return key;
}

}  // namespace

Store::Store(std::unique_ptr<kv::Db> db, ByteView node_private_key, const Clock& clock)
    : db_(std::move(db)), clock_(clock) {
  // Copies without a bounds check: node_key_ holds 64 bytes, and Open has already refused other
  // sizes.
  std::copy(node_private_key.begin(), node_private_key.end(), node_key_.begin());
}

// Unlike a plain memset, sodium_memzero is not optimized away just before the memory is released.
Store::~Store() { sodium_memzero(node_key_.data(), node_key_.size()); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, ByteView node_private_key, const Clock& clock,
                                           const kv::Options& options) {
  if (node_private_key.size() != crypto_sign_SECRETKEYBYTES) {
    return Error::Msg("invites: node signing key must be 64 bytes");
  }
  // sodium_init returns 1 when the library is already initialized, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return Error::Msg("invites: libsodium init failed");
  auto db = kv::OpenWithBuckets(path, "open invites db", {kInvitesBucket, kByOwnerBucket}, options);
  if (!db) return db.error();
  return std::unique_ptr<Store>(new Store(std::move(*db), node_private_key, clock));
}

Status Store::Publish(const protocol::InviteDescriptor& descriptor) {
  auto owner = crypto::DecodePublicKey(descriptor.owner);
  if (!owner) return Error::Of(kErrInvalidSignature, std::string(kErrInvalidSignature.text) + ": bad owner pub");
  auto id = crypto::DecodeKeyText(descriptor.invite_id);
  // The decoded id serves only for this length check; the text form is what gets signed and
  // stored.
  if (!id || id->size() != 16) return kErrInvalidSignature;
  Bytes input;
  try {
    input = crypto::InviteInput(descriptor.invite_id, descriptor.owner, descriptor.expiry);
  } catch (const crypto::CanonicalError&) {
    return kErrInvalidSignature;
  }
  // The key comes from the descriptor itself, so this proves that its holder signed this id, owner
  // and expiry. The expiry is not compared with the clock here.
  if (!descriptor.sig || !crypto::Verify(*owner, input, *descriptor.sig)) return kErrInvalidSignature;

  protocol::StoredInvite stored;
  stored.descriptor = descriptor;
  const std::string value = json::Encode(stored);
  const std::string owner_key = OwnerKey(descriptor.owner, descriptor.invite_id);
  // Counts both entries; the index value is empty and adds nothing.
  if (Status room = db_->Room(descriptor.invite_id.size() + value.size() + owner_key.size()); !room) return room;
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto existing = txn.Get(kInvitesBucket, descriptor.invite_id);
    if (!existing) return existing.error();
    // Reached only after the signature check, so a badly signed descriptor gets the signature
    // error even when its id is taken.
    if (existing->has_value()) return kErrExists;
    if (auto st = txn.Put(kInvitesBucket, descriptor.invite_id, value); !st) return st;
    return txn.Put(kByOwnerBucket, owner_key, "");
  });
}

Result<protocol::ClaimReceipt> Store::Claim(std::string_view invite_id, std::string_view claimer) {
  // Read once, so the expiry test and claimed_at use the same second.
  const int64_t now = clock_.UnixSeconds();
  protocol::ClaimReceipt receipt;
  auto st = db_->Update([&](kv::Txn& txn) -> Status {
    auto raw = txn.Get(kInvitesBucket, invite_id);
    if (!raw) return raw.error();
    if (!raw->has_value()) return kErrNotFound;
    auto stored = json::Decode<protocol::StoredInvite>(**raw);
    if (!stored) return stored.error();
    // Tested before expiry: a claimed invite reports "already claimed" even once it has expired.
    if (stored->claim) return kErrAlreadyClaimed;
    if (now >= stored->descriptor.expiry) return kErrExpired;

    receipt = {};
    receipt.invite_id = stored->descriptor.invite_id;
    receipt.owner = stored->descriptor.owner;
    receipt.claimer = std::string(claimer);
    receipt.claimed_at = now;
    Bytes input;
    try {
      input = crypto::ClaimInput(receipt.invite_id, receipt.owner, receipt.claimer, receipt.claimed_at);
    } catch (const crypto::CanonicalError& e) {
      // Only a claimer text that is not a key can get here: stored ids and
      // owners passed the same decoding at publish time.
      return Error::Msg(std::string("invites: cannot sign claim: ") + e.what());
    }
    Bytes sig(crypto_sign_BYTES);
    // The length output may be null because a detached Ed25519 signature has a fixed size,
    // crypto_sign_BYTES.
    crypto_sign_detached(sig.data(), nullptr, input.data(), input.size(), node_key_.data());
    receipt.node_sig = std::move(sig);
    // Stored with node_sig already set, so Pending returns the same signed receipt as this call.
    stored->claim = receipt;
    return txn.Put(kInvitesBucket, invite_id, json::Encode(*stored));
  });
  if (!st) return st.error();
  return receipt;
}

Status Store::Cancel(std::string_view invite_id, std::string_view owner) {
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto raw = txn.Get(kInvitesBucket, invite_id);
    if (!raw) return raw.error();
    if (!raw->has_value()) return kErrNotFound;
    auto stored = json::Decode<protocol::StoredInvite>(**raw);
    if (!stored) return stored.error();
    if (stored->descriptor.owner != owner) return kErrNotOwner;
    if (auto st = txn.Delete(kInvitesBucket, invite_id); !st) return st;
    // Must build the same key as Publish did, or the index entry would stay behind.
    return txn.Delete(kByOwnerBucket, OwnerKey(stored->descriptor.owner, invite_id));
  });
}

Result<std::vector<protocol::ClaimReceipt>> Store::Pending(std::string_view owner) {
  // The slash keeps owner "ab" from matching the entries of "abc".
  const std::string prefix = std::string(owner) + "/";
  std::vector<protocol::ClaimReceipt> out;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    out.clear();
    auto cur = txn.OpenCursor(kByOwnerBucket);
    if (!cur) return cur.error();
    // Seek goes to the first key at or after the prefix, and the first key outside it ends the
    // scan.
    for (auto e = cur->Seek(prefix); e && e->key.substr(0, prefix.size()) == prefix; e = cur->Next()) {
      auto raw = txn.Get(kInvitesBucket, e->key.substr(prefix.size()));
      if (!raw) return raw.error();
      // An index entry whose invite is gone is skipped, not reported as an error.
      if (!raw->has_value()) continue;
      auto stored = json::Decode<protocol::StoredInvite>(**raw);
      if (stored && stored->claim) out.push_back(std::move(*stored->claim));
    }
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Status Store::Janitor() {
  const int64_t now = clock_.UnixSeconds();
  return db_->Update([&](kv::Txn& txn) -> Status {
    // Keys are collected first and deleted after the cursor's scope ends, so the scan does not run
    // over a bucket that is changing.
    std::vector<std::string> invite_keys, owner_keys;
    {
      auto cur = txn.OpenCursor(kInvitesBucket);
      if (!cur) return cur.error();
      for (auto e = cur->First(); e; e = cur->Next()) {
        auto stored = json::Decode<protocol::StoredInvite>(e->value);
        // Without a decoded expiry or claim time there is nothing to judge by, so the entry stays.
        if (!stored) continue;
        // claimed_at <= now - retention rather than now >= claimed_at + retention:
        // the same test without overflow near the int64 limits.
        const bool due = stored->claim ? stored->claim->claimed_at <= now - kClaimRetentionSeconds
                                       : stored->descriptor.expiry <= now;
        // Retention is 604800 seconds: a claim made at 1000 is kept at 605799 and due at 605800.
        // Once claimed, an invite is no longer judged by its expiry.
        if (!due) continue;
        invite_keys.emplace_back(e->key);
        owner_keys.push_back(OwnerKey(stored->descriptor.owner, e->key));
      }
    }
    // A single failed delete is left for the next run.
    for (const auto& k : invite_keys) (void)txn.Delete(kInvitesBucket, k);
    for (const auto& k : owner_keys) (void)txn.Delete(kByOwnerBucket, k);
    return Ok();
  });
}

Status Store::Close() {
  db_->Close();
  return Ok();
}

}  // namespace kestrune::invites
