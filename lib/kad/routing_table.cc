#include "lib/kad/routing_table.h"

#include <sodium.h>

#include <algorithm>
#include <bit>

namespace kestrune::kad {

KadKey KeyFor(ByteView bytes) {
  KadKey k;
  crypto_hash_sha256(k.data(), bytes.data(), bytes.size());
  return k;
}

int CommonPrefixLength(const KadKey& a, const KadKey& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    const uint8_t x = a[i] ^ b[i];
    if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
  }
  return 256;
}

bool Closer(const KadKey& a, const KadKey& b, const KadKey& target) {
  for (size_t i = 0; i < target.size(); ++i) {
    const uint8_t da = a[i] ^ target[i];
    const uint8_t db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  return false;
}

RoutingTable::RoutingTable(const p2p::PeerId& self, size_t bucket_size)
    : self_(KeyFor(self)), bucket_size_(bucket_size) {}

bool RoutingTable::TryAdd(const p2p::PeerId& peer) {
  const KadKey key = KeyFor(peer);
  const int cpl = CommonPrefixLength(key, self_);
  if (cpl == 256) return false;
  std::lock_guard lock(mu_);
  auto& bucket = buckets_[static_cast<size_t>(cpl)];
  for (const auto& e : bucket)
    if (e.id == peer) return true;
  if (bucket.size() >= bucket_size_) return false;
  bucket.push_back({peer, key});
  return true;
}

void RoutingTable::Remove(const p2p::PeerId& peer) {
  const int cpl = CommonPrefixLength(KeyFor(peer), self_);
  std::lock_guard lock(mu_);
  std::erase_if(buckets_[static_cast<size_t>(cpl)], [&](const Entry& e) { return e.id == peer; });
}

bool RoutingTable::Contains(const p2p::PeerId& peer) const {
  const int cpl = CommonPrefixLength(KeyFor(peer), self_);
  std::lock_guard lock(mu_);
  const auto& b = buckets_[static_cast<size_t>(cpl)];
  return std::any_of(b.begin(), b.end(), [&](const Entry& e) { return e.id == peer; });
}

std::vector<p2p::PeerId> RoutingTable::NearestPeers(const KadKey& target, size_t count) const {
  std::vector<const Entry*> all;
  std::lock_guard lock(mu_);
  for (const auto& b : buckets_)
    for (const auto& e : b) all.push_back(&e);
  const size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(n), all.end(),
                    [&](const Entry* a, const Entry* b) { return Closer(a->key, b->key, target); });
  std::vector<p2p::PeerId> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(all[i]->id);
  return out;
}

std::vector<p2p::PeerId> RoutingTable::Peers() const {
  std::vector<p2p::PeerId> out;
  std::lock_guard lock(mu_);
  for (const auto& b : buckets_)
    for (const auto& e : b) out.push_back(e.id);
  return out;
}

size_t RoutingTable::Size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& b : buckets_) n += b.size();
  return n;
}

}  // namespace kestrune::kad
