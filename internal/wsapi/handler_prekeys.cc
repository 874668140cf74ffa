// Prekey bundles: publish_prekeys, fetch_prekeys.
#include <string>

#include "internal/identity/registry.h"
#include "internal/prekeys/store.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/handler.h"
#include "lib/json/codec.h"
#include "lib/kv/kv.h"
#include "lib/log/log.h"

namespace kestrune::wsapi {
namespace {

using namespace std::chrono_literals;

// More one-time prekeys than this in one publish are refused.
constexpr size_t kMaxOneTimePrekeys = 200;

// Publishes the session's prekey bundle. The checks that need only the request and the
// configuration come first, so a request they refuse never costs a directory lookup; the store is
// written last.
asio::awaitable<void> PublishPrekeys(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<protocol::PreKeyBundlePublication>(payload);
  if (!req) {
    co_await s.WriteError("invalid_payload");
    co_return;
  }
  prekeys::Store* store = s.Config().prekeys;
  if (store == nullptr) {
    co_await s.WriteError("prekeys_unavailable");
    co_return;
  }
  identity::Registry* registry = s.Config().registry;
  if (registry == nullptr) {
    co_await s.WriteError("not_registered");
    co_return;
  }
  // An absent list counts as 0. The count is taken now because the request is moved into the store
  // call later, and the final log line still needs the number. A list of 200 is accepted, 201 is
  // refused.
  const size_t one_times = req->one_time_prekeys ? req->one_time_prekeys->size() : 0;
  if (one_times > kMaxOneTimePrekeys) {
    co_await s.WriteError("too_many_prekeys");
    co_return;
  }
  std::string self = s.Key();
  // Waits up to 10 seconds. Any lookup error, a timeout included, is answered as not_registered,
  // and only the log keeps the cause.
  auto record = co_await registry->LookupByPubKey(std::move(self), 10s);
  if (!record) {
    log::Printf("publishPreKeys: not_registered pubKey={} err={} rec=<nil>", s.Key(), record.error().Text());
    co_await s.WriteError("not_registered");
    co_return;
  }
  // The bundle's identity key must equal the X25519 key in the directory record for this session's
  // key, so a bundle can't be stored under an identity that differs from the registered one.
  if (record->x25519_pub != req->identity_pub) {
    log::Printf("publishPreKeys: foreign_identity pubKey={} rec.X25519Pub={} req.IdentityPub={}", s.Key(),
                record->x25519_pub, req->identity_pub);
    co_await s.WriteError("foreign_identity");
    co_return;
  }
  // The field is optional in the decoded type but required here, so a bundle without it is refused
  // before anything is stored.
  if (!req->signed_kyber_prekey) {
    log::Printf("publishPreKeys: missing_kyber_prekey pubKey={}", s.Key());
    co_await s.WriteError("missing_kyber_prekey");
    co_return;
  }
  // Always under the session's own key, never one the request names.
  auto work = [store, key = s.Key(), bundle = std::move(*req)] { return store->Publish(key, bundle); };
  // The lambda owns its key and bundle, so `req` must not be read from here on.
  Status st = co_await s.Offload(std::move(work));
  if (!st) {
    log::Printf("prekeys publish: {}", st.error().Text());
    // Only a full store has its own reason; other failures share internal_error, with the detail
    // in the log.
    const char* reason = st.error().Is(kv::kErrStorageFull) ? "storage_full" : "internal_error";
    co_await s.WriteError(reason);
    co_return;
  }
  log::Printf("publishPreKeys: ok pubKey={} oneTimes={}", s.Key(), one_times);
  std::string ack = protocol::EncodeFrame("ack");
  co_await s.Reply(std::move(ack));
}

// Fetches the bundle for the key named in the request. A key without a bundle is not an error: the
// reply is still a prekey_bundle frame, and its `found` field tells the two cases apart.
asio::awaitable<void> FetchPrekeys(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<protocol::FetchPreKeysRequest>(payload);
  if (!req) {
    co_await s.WriteError("invalid_payload");
    co_return;
  }
  prekeys::Store* store = s.Config().prekeys;
  if (store == nullptr) {
    co_await s.WriteError("prekeys_unavailable");
    co_return;
  }
  // A fetch deletes the one-time prekey it hands out: a write.
  auto work = [store, key = req->pubkey] { return store->Fetch(key); };
  auto bundle = co_await s.Offload(std::move(work));
  if (!bundle) {
    log::Printf("prekeys fetch: {}", bundle.error().Text());
    co_await s.WriteError("internal_error");
    co_return;
  }
  // The key is text chosen by the client, so it is quoted before it goes into the log.
  log::Printf("fetchPreKeys: pubKey={} found={}", log::Quote(req->pubkey), bundle->found);
  std::string frame = protocol::EncodeFrame("prekey_bundle", *bundle);
  co_await s.Reply(std::move(frame));
}

constexpr DispatchRow kRows[] = {
    {"fetch_prekeys", &FetchPrekeys},
    {"publish_prekeys", &PublishPrekeys},
};

}  // namespace

std::span<const DispatchRow> PrekeyOperations() { return kRows; }

}  // namespace kestrune::wsapi
