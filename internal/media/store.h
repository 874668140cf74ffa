#pragma once

// Media blobs: encrypted attachments stored under the unpadded URL-safe
// base64 of their SHA-256 digest, each uploader's stored bytes charged
// against a quota fixed when the store is made.
//
//   bucket "media":       media id -> {"uploader_pub","ciphertext","ts_uploaded","size_bytes"}
//   bucket "media_quota": uploader key text -> {"used_bytes","count"}
//
// The ciphertext is padded standard base64 inside the entry JSON. Blobs of
// tens of megabytes pass through here, so the write path takes the client's
// base64 text and re-encodes it straight into the database's own pages, and
// the read path encodes from the stored text straight into the caller's
// reply: the store itself never holds a copy of a blob.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/encoding.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/periodic.h"
#include "lib/kv/kv.h"

namespace kestrune::media {

inline constexpr std::string_view kBucketMedia = "media";
inline constexpr std::string_view kBucketQuota = "media_quota";
// The per-uploader limit the node uses: 1 GiB.
inline constexpr uint64_t kDefaultLimit = uint64_t{1} << 30;

// Blobs are removed 30 days after upload by a purge every 6 hours.
inline constexpr auto kPurgeInterval = std::chrono::hours(6);
inline constexpr int64_t kRetentionSeconds = 30 * 24 * 3600;

inline constexpr ErrorId kErrQuotaExceeded{"media: per-uploader quota exceeded"};

class Store {
 public:
  // Creates the two buckets when missing.
  static Result<std::unique_ptr<Store>> New(kv::Db& db, uint64_t limit_bytes);

  // Stores `ciphertext` under `media_id`, charged to `uploader`, in one
  // transaction with the quota check (reaching the limit exactly is
  // allowed). A second upload under one id replaces the entry and is charged
  // in full; the earlier charge stays. kv::kErrStorageFull, before the quota
  // is looked at, when the database has no room for the entry.
  Status Put(std::string_view uploader, std::string_view media_id, ByteView ciphertext, int64_t now_unix);
  // The same from standard base64 text already checked by the caller
  // (`padded` as it was decoded) holding `size` bytes.
  Status PutBase64(std::string_view uploader, std::string_view media_id, std::string_view text, bool padded,
                   uint64_t size, int64_t now_unix);

  // The ciphertext, or nothing when the id is unknown; an entry that does
  // not decode is an error.
  Result<std::optional<Bytes>> Get(std::string_view media_id);
  // Appends the ciphertext as unpadded standard base64 to `out`; false when
  // the id is unknown, and `out` then unchanged.
  Result<bool> AppendUnpadded(std::string_view media_id, std::string& out);

  // Removes, in one transaction, every blob uploaded before `cutoff_unix`,
  // giving its bytes and its upload back to the uploader's quota (each
  // floored at 0). Entries that do not decode stay.
  Status PurgeExpired(int64_t cutoff_unix);

  uint64_t QuotaUsed(std::string_view uploader);
  // Sum of used_bytes over all quota records that decode.
  uint64_t TotalUsed();
  // Number of stored blobs.
  uint64_t Count();

 private:
  Store(kv::Db& db, uint64_t limit) : db_(db), limit_(limit) {}
  template <class Fill>
  Status PutEntry(std::string_view uploader, std::string_view media_id, uint64_t size, int64_t now_unix, Fill&& fill);

  kv::Db& db_;
  const uint64_t limit_;
};

// The purge job on `clock`; a failing purge is logged "media purge: <cause>".
std::unique_ptr<PeriodicJob> StartPurge(Store& store, const Clock& clock);

}  // namespace kestrune::media
