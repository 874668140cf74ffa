// Encrypted backup: backup_upload and backup_fetch. Every outcome is one
// backup_ack, backup_blob or backup_error frame.
#include <sodium.h>

#include <array>
#include <optional>
#include <string>

#include "internal/backup/store.h"
#include "internal/crypto/keys.h"
#include "internal/protocol/frame.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/handler.h"
#include "lib/json/codec.h"
#include "lib/kv/kv.h"

namespace kestrune::wsapi {
namespace {

constexpr size_t kMaxBlob = 5242880;
constexpr std::string_view kUploadContext = "kestrune/backup-upload/v1";
constexpr std::string_view kFetchContext = "kestrune/backup-fetch/v1";

struct BackupUploadWire {
  int64_t ts_ms = 0;
  json::StringRef blob_b64;  // read in place: a view of the message
  std::string sig_b64;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("ts_ms", &BackupUploadWire::ts_ms),
                                                      json::Field("blob_b64", &BackupUploadWire::blob_b64),
                                                      json::Field("sig_b64", &BackupUploadWire::sig_b64));
};

struct BackupFetchWire {
  int64_t ts_ms = 0;
  std::string sig_b64;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("ts_ms", &BackupFetchWire::ts_ms), json::Field("sig_b64", &BackupFetchWire::sig_b64));
};

struct BackupAckWire {
  int64_t ts_ms = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("ts_ms", &BackupAckWire::ts_ms));
};

// Both null when the owner has no backup.
struct BackupBlobWire {
  std::optional<int64_t> ts_ms;
  std::optional<std::string> blob_b64;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("ts_ms", &BackupBlobWire::ts_ms), json::Field("blob_b64", &BackupBlobWire::blob_b64));
};

struct BackupErrorWire {
  std::string reason;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("reason", &BackupErrorWire::reason));
};

void AppendI64(Bytes& out, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(u >> (56 - 8 * i)));
}

// context ‖ owner key ‖ ts_ms (i64be) [‖ SHA-256 of the blob]
Bytes SignedInput(std::string_view context, ByteView owner, int64_t ts_ms, const Bytes* blob) {
  Bytes in(context.begin(), context.end());
  in.insert(in.end(), owner.begin(), owner.end());
  AppendI64(in, ts_ms);
  if (blob != nullptr) {
    std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), blob->data(), blob->size());
    in.insert(in.end(), digest.begin(), digest.end());
  }
  return in;
}

bool SignatureHolds(ByteView owner, std::string_view sig_b64, const Bytes& input) {
  auto sig = Base64StdDecode(sig_b64);
  return sig && crypto::Verify(owner, input, *sig);
}

asio::awaitable<void> ReplyError(Session& s, std::string_view reason) {
  std::string frame = protocol::EncodeFrame("backup_error", BackupErrorWire{std::string(reason)});
  co_await s.Reply(std::move(frame));
}

asio::awaitable<void> BackupUpload(Session& s, std::string_view payload) {
  backup::Store* store = s.Config().backup;
  if (store == nullptr) {
    co_await ReplyError(s, "backup_unavailable");
    co_return;
  }
  auto req = protocol::DecodePayload<BackupUploadWire>(payload);
  if (!req) {
    co_await ReplyError(s, "invalid_payload");
    co_return;
  }
  auto owner = crypto::DecodePublicKey(s.Key());
  if (!owner) {
    co_await ReplyError(s, "internal");
    co_return;
  }
  auto blob = Base64StdDecode(req->blob_b64.text());
  if (!blob) {
    co_await ReplyError(s, "internal");
    co_return;
  }
  if (blob->size() > kMaxBlob) {
    co_await ReplyError(s, "too_large");
    co_return;
  }
  const Bytes input = SignedInput(kUploadContext, *owner, req->ts_ms, &*blob);
  if (!SignatureHolds(*owner, req->sig_b64, input)) {
    co_await ReplyError(s, "bad_sig");
    co_return;
  }
  backup::Record rec{Bytes(owner->begin(), owner->end()), std::move(*blob), req->ts_ms, std::move(req->sig_b64)};
  // The freshness check and the write share one transaction.
  auto put = [store, &rec] { return store->PutIfNewer(rec); };
  Status stored = co_await s.Offload(std::move(put));
  if (!stored) {
    const std::string_view reason = stored.error().Is(backup::kErrStale)         ? "stale_ts"
                                    : stored.error().Is(kv::kErrStorageFull) ? "storage_full"
                                                                             : "internal";
    co_await ReplyError(s, reason);
    co_return;
  }
  std::string ack = protocol::EncodeFrame("backup_ack", BackupAckWire{rec.ts_ms});
  co_await s.Reply(std::move(ack));
}

asio::awaitable<void> BackupFetch(Session& s, std::string_view payload) {
  backup::Store* store = s.Config().backup;
  if (store == nullptr) {
    co_await ReplyError(s, "backup_unavailable");
    co_return;
  }
  auto req = protocol::DecodePayload<BackupFetchWire>(payload);
  if (!req) {
    co_await ReplyError(s, "invalid_payload");
    co_return;
  }
  auto owner = crypto::DecodePublicKey(s.Key());
  if (!owner) {
    co_await ReplyError(s, "internal");
    co_return;
  }
  const Bytes input = SignedInput(kFetchContext, *owner, req->ts_ms, nullptr);
  if (!SignatureHolds(*owner, req->sig_b64, input)) {
    co_await ReplyError(s, "bad_sig");
    co_return;
  }
  const Bytes key(owner->begin(), owner->end());
  auto get = [store, &key] { return store->Get(key); };
  Result<std::optional<backup::Record>> rec = co_await s.Offload(std::move(get));
  if (!rec) {
    co_await ReplyError(s, "internal");
    co_return;
  }
  BackupBlobWire answer;
  if (*rec) {
    answer.ts_ms = (*rec)->ts_ms;
    answer.blob_b64 = Base64StdEncode((*rec)->blob);
  }
  std::string frame = protocol::EncodeFrame("backup_blob", answer);
  co_await s.Reply(std::move(frame));
}

constexpr DispatchRow kRows[] = {
    {"backup_upload", &BackupUpload},
    {"backup_fetch", &BackupFetch},
};

}  // namespace

std::span<const DispatchRow> BackupOperations() { return kRows; }

}  // namespace kestrune::wsapi
