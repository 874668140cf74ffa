#pragma once

// Prekey bundles, stored as opaque bytes for whoever fetches them.
//
//   bucket "prekeys", keys under P = <owner key text> "/":
//     P "identity"           the identity_pub text
//     P "signed"             signed prekey JSON
//     P "signed_ts"          last publish, Unix seconds, int64 little-endian
//     P "kyber"              signed Kyber prekey JSON
//     P "one/" %010d key id  one-time prekey JSON (ascending by id)
//
// A publish replaces identity, signed and Kyber prekeys and adds or
// overwrites one-time prekeys; a fetch hands out one one-time prekey, chosen
// at random, and deletes it, in the same write transaction.

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "internal/protocol/records.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/kv/kv.h"

namespace kestrune::prekeys {

inline constexpr std::string_view kBucket = "prekeys";

class Store {
 public:
  // Open errors read "open db: <cause>".
  static Result<std::unique_ptr<Store>> Open(const std::string& path, const Clock& clock = SystemClock::Instance(),
                                             const kv::Options& options = {});

  // "prekeys: empty pubkey" for an empty owner; all or nothing.
  Status Publish(std::string_view owner, const protocol::PreKeyBundlePublication& bundle);
  // `found` false (and nothing else) when the key never published.
  Result<protocol::PreKeyBundleResponse> Fetch(std::string_view owner);
  Result<uint64_t> CountOneTime(std::string_view owner);
  Status Close();
  // False once Close has begun.
  bool IsOpen() const { return db_->IsOpen(); }

 private:
  Store(std::unique_ptr<kv::Db> db, const Clock& clock);
  std::unique_ptr<kv::Db> db_;
  const Clock& clock_;
  std::mutex rng_mu_;  // guards rng_
  std::mt19937_64 rng_;
};

}  // namespace kestrune::prekeys
