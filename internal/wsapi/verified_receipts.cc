/*
 * Add and Contains both reduce a receipt to a digest through Key, then consult the same
 * mutex-guarded state. The set answers lookups, while the ring remembers insertion order so that a
 * full cache can evict; both hold the same digests whenever the lock is free.
 */
#include "internal/wsapi/verified_receipts.h"

#include <sodium.h>

#include <algorithm>

namespace kestrune::wsapi {

// At least one slot, since Add indexes the ring and takes a remainder by the capacity once it is
// full.
VerifiedReceipts::VerifiedReceipts(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

VerifiedReceipts::Digest VerifiedReceipts::Key(std::string_view receiver, std::string_view sender,
                                               int64_t issued_at, ByteView sig) {
  // Lengths first, so that no two receipts share an input.
  std::string key;
  key.reserve(24 + receiver.size() + sender.size() + sig.size());
  auto put_u32 = [&](size_t n) {
    for (int i = 0; i < 4; ++i) key.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  };
  // Receiver "RS" with an empty sender gives lengths 2 and 0, "R" with "S" gives 1 and 1, so their
  // inputs differ.
  put_u32(receiver.size());
  put_u32(sender.size());
  for (int i = 0; i < 8; ++i) key.push_back(static_cast<char>((static_cast<uint64_t>(issued_at) >> (8 * i)) & 0xff));
  key.append(receiver);
  key.append(sender);
  key.append(reinterpret_cast<const char*>(sig.data()), sig.size());
  Digest digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const uint8_t*>(key.data()), key.size());
  return digest;
}

bool VerifiedReceipts::Contains(std::string_view receiver, std::string_view sender, int64_t issued_at,
                                ByteView sig) const {
  // Hashed before locking, so long fields don't hold up other threads.
  const Digest key = Key(receiver, sender, issued_at, sig);
  std::lock_guard lock(mu_);
  return set_.contains(key);
}

void VerifiedReceipts::Add(std::string_view receiver, std::string_view sender, int64_t issued_at, ByteView sig) {
  const Digest key = Key(receiver, sender, issued_at, sig);
  std::lock_guard lock(mu_);
  // A repeat must not take a second slot: evicting one copy would erase the digest while the other
  // stayed in the ring. It doesn't renew the entry's age either.
  if (set_.contains(key)) return;
  if (ring_.size() < capacity_) {
    ring_.push_back(key);
  } else {
    // The slot at next_ holds the oldest digest. With capacity 2 holding A and B, adding C
    // overwrites slot 0 and leaves B next to go.
    set_.erase(ring_[next_]);
    ring_[next_] = key;
    next_ = (next_ + 1) % capacity_;
  }
  set_.insert(key);
}

size_t VerifiedReceipts::Size() const {
  std::lock_guard lock(mu_);
  return set_.size();
}

}  // namespace kestrune::wsapi
