#include "internal/media/store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/media/records.h"
#include "lib/json/codec.h"
#include "lib/json/text.h"
#include "lib/log/log.h"

namespace kestrune::media {
namespace {

// A missing record and one that does not decode both count as zero.
Result<QuotaWire> LoadQuota(kv::Txn& txn, std::string_view uploader) {
  auto stored = txn.Get(kBucketQuota, uploader);
  if (!stored) return stored.error();
  if (!*stored) return QuotaWire{};
  auto q = json::Decode<QuotaWire>(**stored);
  return q ? *q : QuotaWire{};
}

Status SaveQuota(kv::Txn& txn, std::string_view uploader, const QuotaWire& q) {
  return txn.Put(kBucketQuota, uploader, json::Encode(q));
}

Result<EntryView> DecodeEntry(std::string_view stored) { return json::Decode<EntryView>(stored); }

}  // namespace

Result<std::unique_ptr<Store>> Store::New(kv::Db& db, uint64_t limit_bytes) {
  if (Status st = db.EnsureBuckets({kBucketMedia, kBucketQuota}); !st) return st.error();
  return std::unique_ptr<Store>(new Store(db, limit_bytes));
}

// Writes the entry JSON in place: the fixed parts around `fill`, which
// writes the padded base64 of exactly `size` bytes.
template <class Fill>
Status Store::PutEntry(std::string_view uploader, std::string_view media_id, uint64_t size, int64_t now_unix,
                       Fill&& fill) {
  std::string head = "{\"uploader_pub\":";
  json::AppendString(head, uploader);
  head.append(",\"ciphertext\":\"");
  std::string tail = "\",\"ts_uploaded\":";
  json::AppendInt(tail, now_unix);
  tail.append(",\"size_bytes\":");
  json::AppendInt(tail, static_cast<int64_t>(size));
  tail.push_back('}');
  const size_t text_size = Base64StdEncodedSize(size, true);
  // The entry and the uploader's quota record (small, usually replaced).
  if (Status room = db_.Room(media_id.size() + head.size() + text_size + tail.size() + uploader.size() + 64); !room) {
    return room;
  }
  return db_.Update([&](kv::Txn& txn) -> Status {
    auto quota = LoadQuota(txn, uploader);
    if (!quota) return quota.error();
    int64_t used = 0;
    if (__builtin_add_overflow(quota->used_bytes, static_cast<int64_t>(size), &used) ||
        used > static_cast<int64_t>(std::min<uint64_t>(limit_, std::numeric_limits<int64_t>::max()))) {
      return kErrQuotaExceeded;
    }
    auto room = txn.Reserve(kBucketMedia, media_id, head.size() + text_size + tail.size());
    if (!room) return room.error();
    char* d = room->data();
    std::memcpy(d, head.data(), head.size());
    if (Status st = fill(d + head.size()); !st) return st;
    std::memcpy(d + head.size() + text_size, tail.data(), tail.size());
    quota->used_bytes = used;
    quota->count += 1;
    return SaveQuota(txn, uploader, *quota);
  });
}

Status Store::Put(std::string_view uploader, std::string_view media_id, ByteView ciphertext, int64_t now_unix) {
  return PutEntry(uploader, media_id, ciphertext.size(), now_unix, [&](char* out) -> Status {
    Base64StdEncodeTo(out, ciphertext, true);
    return Ok();
  });
}

Status Store::PutBase64(std::string_view uploader, std::string_view media_id, std::string_view text, bool padded,
                        uint64_t size, int64_t now_unix) {
  return PutEntry(uploader, media_id, size, now_unix, [&](char* out) -> Status {
    // Text as the encoder writes it (what clients send) is copied; anything
    // else is decoded and encoded again.
    const std::string_view bare = text.substr(0, text.find('='));
    if (Base64StdEncodedSize(size, false) == bare.size() && Base64StdIsCanonical(bare)) {
      std::memcpy(out, bare.data(), bare.size());
      std::memset(out + bare.size(), '=', Base64StdEncodedSize(size, true) - bare.size());
      return Ok();
    }
    // Every run but the last is whole triples, so the runs' encodings make
    // the whole text; the count keeps the writes inside the reserved room
    // whatever the text holds.
    uint64_t seen = 0;
    auto decoded = Base64StdDecodeEach(text, padded, [&](ByteView run) {
      if (seen + run.size() <= size) out += Base64StdEncodeTo(out, run, true);
      seen += run.size();
    });
    if (!decoded) return decoded.error();
    if (seen != size) return Error::Msg(fmt::format("media: blob holds {} bytes, not {}", seen, size));
    return Ok();
  });
}

Result<std::optional<Bytes>> Store::Get(std::string_view media_id) {
  std::optional<Bytes> found;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    auto stored = txn.Get(kBucketMedia, media_id);
    if (!stored) return stored.error();
    if (!*stored) return Ok();
    auto entry = DecodeEntry(**stored);
    if (!entry) return entry.error();
    auto blob = Base64StdDecode(entry->ciphertext.text());
    if (!blob) return blob.error();
    found = std::move(*blob);
    return Ok();
  });
  if (!st) return st.error();
  return found;
}

Result<bool> Store::AppendUnpadded(std::string_view media_id, std::string& out) {
  bool found = false;
  const size_t start = out.size();
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    auto stored = txn.Get(kBucketMedia, media_id);
    if (!stored) return stored.error();
    if (!*stored) return Ok();
    auto entry = DecodeEntry(**stored);
    if (!entry) return entry.error();
    const std::string_view text = entry->ciphertext.text();
    out.reserve(start + text.size());  // the unpadded form is never longer
    if (Base64StdIsCanonical(text)) {
      // Stored as written: checked, then copied without its padding.
      auto checked = Base64StdDecodeEach(text, true, [](ByteView) {});
      if (!checked) return checked.error();
      out.append(text.substr(0, text.find('=')));
      found = true;
      return Ok();
    }
    auto decoded = Base64StdDecodeEach(text, true, [&](ByteView run) {
      const size_t at = out.size();
      out.resize(at + Base64StdEncodedSize(run.size(), false));
      Base64StdEncodeTo(out.data() + at, run, false);
    });
    if (!decoded) return decoded.error();
    found = true;
    return Ok();
  });
  if (!st) {
    out.resize(start);
    return st.error();
  }
  return found;
}

Status Store::PurgeExpired(int64_t cutoff_unix) {
  return db_.Update([&](kv::Txn& txn) -> Status {
    std::vector<std::string> expired;
    auto cursor = txn.OpenCursor(kBucketMedia);
    if (!cursor) return cursor.error();
    for (auto e = cursor->First(); e; e = cursor->Next()) {
      auto entry = DecodeEntry(e->value);
      if (!entry || entry->ts_uploaded >= cutoff_unix) continue;
      // An entry whose ciphertext is not base64 does not decode either.
      if (!Base64StdDecodeEach(entry->ciphertext.text(), true, [](ByteView) {})) continue;
      auto quota = LoadQuota(txn, entry->uploader_pub);
      if (!quota) return quota.error();
      quota->used_bytes = std::max<int64_t>(0, quota->used_bytes - entry->size_bytes);
      quota->count = std::max<int64_t>(0, quota->count - 1);
      if (Status st = SaveQuota(txn, entry->uploader_pub, *quota); !st) return st;
      expired.emplace_back(e->key);
    }
    for (const auto& key : expired) {
      if (Status st = txn.Delete(kBucketMedia, key); !st) {
        return Error::Msg(fmt::format("purge delete {}: {}", log::Quote(key), st.error().Text()));
      }
    }
    return Ok();
  });
}

uint64_t Store::QuotaUsed(std::string_view uploader) {
  int64_t used = 0;
  (void)db_.View([&](kv::Txn& txn) -> Status {
    auto quota = LoadQuota(txn, uploader);
    if (quota) used = quota->used_bytes;
    return Ok();
  });
  return static_cast<uint64_t>(std::max<int64_t>(0, used));
}

uint64_t Store::TotalUsed() {
  uint64_t total = 0;
  (void)db_.View([&](kv::Txn& txn) -> Status {
    auto cursor = txn.OpenCursor(kBucketQuota);
    if (!cursor) return cursor.error();
    for (auto e = cursor->First(); e; e = cursor->Next()) {
      if (auto q = json::Decode<QuotaWire>(e->value); q && q->used_bytes > 0)
        total += static_cast<uint64_t>(q->used_bytes);
    }
    return Ok();
  });
  return total;
}

uint64_t Store::Count() {
  auto n = kv::CountBucket(db_, kBucketMedia);
  return n ? *n : 0;
}

std::unique_ptr<PeriodicJob> StartPurge(Store& store, const Clock& clock) {
  return std::make_unique<PeriodicJob>(clock, kPurgeInterval, [&store, &clock] {
    if (Status st = store.PurgeExpired(clock.UnixSeconds() - kRetentionSeconds); !st) {
      log::Printf("media purge: {}", st.error().Text());
    }
  });
}

}  // namespace kestrune::media
