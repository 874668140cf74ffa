#pragma once

// One encrypted backup per user key, opaque to the node. Bucket "backup";
// key the owner's 32 raw key bytes; value, big-endian:
//
//   ts_ms (i64) | sig_len (u32) | sig_b64 text (sig_len bytes) | blob (rest)

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/kv/kv.h"

namespace kestrune::backup {

inline constexpr std::string_view kBucket = "backup";
inline constexpr size_t kOwnerSize = 32;

inline constexpr ErrorId kErrShortRecord{"backup: short record"};
inline constexpr ErrorId kErrSigLenOverflow{"backup: sigLen overflow"};
// A stored backup at least as new as the one offered.
inline constexpr ErrorId kErrStale{"stale_ts"};

struct Record {
  Bytes owner_pub;  // 32 raw bytes
  Bytes blob;
  int64_t ts_ms = 0;
  std::string sig_b64;  // the upload signature as the client sent it
};

// The stored value of `rec` (without its owner) and back.
Bytes EncodeValue(const Record& rec);
Result<Record> DecodeValue(ByteView owner_pub, ByteView value);

class Store {
 public:
  // Creates the bucket if missing ("backup: create bucket: <cause>").
  static Result<std::unique_ptr<Store>> New(kv::Db& db);

  // Replaces the owner's backup. Both writes fail with kv::kErrStorageFull,
  // before anything is looked at, when the database has no room for it.
  Status Put(const Record& rec);
  // Replaces the owner's backup only when the stored one is older
  // (kErrStale otherwise), deciding and writing in one transaction, so of
  // two uploads racing with one timestamp exactly one wins. A stored value
  // that does not decode fails the call.
  Status PutIfNewer(const Record& rec);
  Result<std::optional<Record>> Get(ByteView owner_pub);

 private:
  explicit Store(kv::Db& db) : db_(db) {}
  kv::Db& db_;
};

}  // namespace kestrune::backup
