// Media blobs: media_upload and media_fetch. Every failure is a media_error
// frame naming the blob; the connection stays open.
//
// A blob of up to 32 MiB arrives as base64 inside one message. The request
// keeps that text as a view of the message, which is checked, hashed and
// re-encoded into the database a slice at a time, and a fetched blob is
// encoded from the database straight into the reply: no whole copy of a
// blob is made besides the message, the reply and the stored entry.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/crypto/keys.h"
#include "internal/media/store.h"
#include "internal/protocol/frame.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/gateway_metrics.h"
#include "internal/wsapi/handler.h"
#include "lib/base/clock.h"
#include "lib/json/codec.h"
#include "lib/json/text.h"
#include "lib/kv/kv.h"

namespace kestrune::wsapi {
namespace {

constexpr uint64_t kMaxBlob = 33554432;  // 32 MiB
constexpr int64_t kFetchSkew = 300;      // seconds either way

struct MediaUploadWire {
  std::string media_id;
  json::StringRef blob_b64;
  int64_t size_bytes = 0;
  std::string sig;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("media_id", &MediaUploadWire::media_id), json::Field("blob_b64", &MediaUploadWire::blob_b64),
      json::Field("size_bytes", &MediaUploadWire::size_bytes), json::Field("sig", &MediaUploadWire::sig));
};

struct MediaUploadAckWire {
  std::string media_id;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("media_id", &MediaUploadAckWire::media_id));
};

struct MediaFetchWire {
  std::string media_id;
  std::string sig;
  int64_t ts = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("media_id", &MediaFetchWire::media_id), json::Field("sig", &MediaFetchWire::sig),
                      json::Field("ts", &MediaFetchWire::ts));
};

// The blob, as the reply to an unknown id: media_id alone.
struct MediaBlobWire {
  std::string media_id;
  std::string blob_b64;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("media_id", &MediaBlobWire::media_id),
                      json::Field("blob_b64", &MediaBlobWire::blob_b64, json::kOmitEmpty));
};

struct MediaErrorWire {
  std::string media_id;
  std::string reason;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("media_id", &MediaErrorWire::media_id),
                                                      json::Field("reason", &MediaErrorWire::reason));
};

// media_id text ‖ n (i64 big-endian)
Bytes SignedInput(std::string_view media_id, int64_t n) {
  Bytes in(media_id.begin(), media_id.end());
  const auto u = static_cast<uint64_t>(n);
  for (int i = 0; i < 8; ++i) in.push_back(static_cast<uint8_t>(u >> (56 - 8 * i)));
  return in;
}

std::string ErrorFrame(std::string media_id, std::string reason) {
  return protocol::EncodeFrame("media_error", MediaErrorWire{std::move(media_id), std::move(reason)});
}

int64_t NowUnix(const Session& s) {
  const Clock& clock = s.Config().clock ? *s.Config().clock : SystemClock::Instance();
  return clock.UnixSeconds();
}

// The signature checks shared by both operations: "" when they pass.
std::string_view CheckSignature(const Session& s, std::string_view media_id, int64_t n, std::string_view sig_text) {
  auto pub = crypto::DecodePublicKey(s.Key());
  if (!pub) return "bad_pubkey";
  auto sig = Base64UrlDecode(sig_text);
  if (!sig) return "bad_sig";
  if (!crypto::Verify(*pub, SignedInput(media_id, n), *sig)) return "bad_sig";
  return {};
}

// Checks the blob text and stores it; the reply frame. Runs on the blocking
// pool: hashing 32 MiB takes long enough to stall other sessions.
std::string Upload(media::Store* store, const std::string& uploader, const MediaUploadWire& req, int64_t now) {
  const std::string_view text = req.blob_b64.text();
  // Unpadded first, then padded: text with an "=" anywhere fails the
  // unpadded form, and text without one decodes as padded only if it also
  // decodes unpadded, so one attempt in the right form decides.
  const bool padded = text.find('=') != std::string_view::npos;
  // OpenSSL's SHA-256 uses the CPU's SHA instructions where there are
  // some: several times the portable code's speed on a 32 MiB blob.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return ErrorFrame(req.media_id, "store_error");
  auto size =
      Base64StdDecodeEach(text, padded, [&](ByteView run) { EVP_DigestUpdate(sha.get(), run.data(), run.size()); });
  if (!size) return ErrorFrame(req.media_id, "bad_blob_b64");
  if (*size > kMaxBlob) return ErrorFrame(req.media_id, "too_large");
  std::array<uint8_t, 32> digest{};
  if (EVP_DigestFinal_ex(sha.get(), digest.data(), nullptr) != 1) return ErrorFrame(req.media_id, "store_error");
  if (Base64UrlEncode(digest) != req.media_id) return ErrorFrame(req.media_id, "hash_mismatch");
  Status st = store->PutBase64(uploader, req.media_id, text, padded, *size, now);
  if (!st) {
    const char* reason = st.error().Is(media::kErrQuotaExceeded)  ? "quota_exceeded"
                         : st.error().Is(kv::kErrStorageFull) ? "storage_full"
                                                              : "store_error";
    return ErrorFrame(req.media_id, reason);
  }
  return protocol::EncodeFrame("media_upload_ack", MediaUploadAckWire{req.media_id});
}

// The media_blob reply, the blob encoded into it from the store.
std::string Fetch(media::Store* store, const std::string& media_id) {
  std::string frame = "{\"type\":\"media_blob\",\"payload\":{\"media_id\":";
  json::AppendString(frame, media_id);
  frame.append(",\"blob_b64\":\"");
  const size_t head = frame.size();
  auto found = store->AppendUnpadded(media_id, frame);
  if (!found) return ErrorFrame(media_id, "store_error");
  // Unknown (or empty): the payload names the id only.
  if (!*found || frame.size() == head) return protocol::EncodeFrame("media_blob", MediaBlobWire{media_id, {}});
  // Unpadded base64: every 4 characters hold 3 bytes, a shorter tail one
  // byte fewer than its characters.
  const size_t encoded = frame.size() - head;
  Gateway().media_served_bytes.Inc(encoded / 4 * 3 + (encoded % 4 == 0 ? 0 : encoded % 4 - 1));
  frame.append("\"}}");
  return frame;
}

// The media_error frame for a request refused before the store is asked
// (not decodable, bad key or signature, no store), or "" to go on.
std::string UploadRefusal(const Session& s, const Result<MediaUploadWire>& req) {
  if (!req) return ErrorFrame("", "bad_json");
  if (std::string_view bad = CheckSignature(s, req->media_id, req->size_bytes, req->sig); !bad.empty()) {
    return ErrorFrame(req->media_id, std::string(bad));
  }
  if (s.Config().media == nullptr) return ErrorFrame(req->media_id, "store_error");
  return {};
}

std::string FetchRefusal(const Session& s, const Result<MediaFetchWire>& req) {
  if (!req) return ErrorFrame("", "bad_json");
  const int64_t now = NowUnix(s);
  // Compared without overflow for any ts.
  const bool stale = req->ts < now ? static_cast<uint64_t>(now) - static_cast<uint64_t>(req->ts) > kFetchSkew
                                   : static_cast<uint64_t>(req->ts) - static_cast<uint64_t>(now) > kFetchSkew;
  if (stale) return ErrorFrame(req->media_id, "bad_sig");
  if (std::string_view bad = CheckSignature(s, req->media_id, req->ts, req->sig); !bad.empty()) {
    return ErrorFrame(req->media_id, std::string(bad));
  }
  if (s.Config().media == nullptr) return ErrorFrame(req->media_id, "store_error");
  return {};
}

asio::awaitable<void> MediaUpload(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<MediaUploadWire>(payload);
  std::string reply = UploadRefusal(s, req);
  if (reply.empty()) {
    // The payload (and so the blob text) lives until this operation returns.
    auto work = [store = s.Config().media, uploader = s.Key(), &req = *req, now = NowUnix(s)] {
      return Upload(store, uploader, req, now);
    };
    reply = co_await s.Offload(std::move(work));
  }
  co_await s.Reply(std::move(reply));
}

asio::awaitable<void> MediaFetch(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<MediaFetchWire>(payload);
  std::string reply = FetchRefusal(s, req);
  if (reply.empty()) {
    auto work = [store = s.Config().media, id = req->media_id] { return Fetch(store, id); };
    reply = co_await s.Offload(std::move(work));
  }
  co_await s.Reply(std::move(reply));
}

constexpr DispatchRow kRows[] = {
    {"media_upload", &MediaUpload},
    {"media_fetch", &MediaFetch},
};

}  // namespace

std::span<const DispatchRow> MediaOperations() { return kRows; }

}  // namespace kestrune::wsapi
