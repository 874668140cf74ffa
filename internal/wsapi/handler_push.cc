// Push tokens: register_push_token, unregister_push_token.
#include <string>
#include <string_view>

#include "internal/protocol/frame.h"
#include "internal/push/store.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/handler.h"
#include "lib/base/clock.h"
#include "lib/json/codec.h"
#include "lib/kv/kv.h"

namespace kestrune::wsapi {
namespace {

// Payload of register_push_token. The strings in kJsonFields are the names on the wire, so
// changing one changes the protocol, while the C++ members can be renamed freely.
struct RegisterPushTokenWire {
  std::string token;
  std::string platform;
  std::string device_tag;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("token", &RegisterPushTokenWire::token),
                                                      json::Field("platform", &RegisterPushTokenWire::platform),
                                                      json::Field("device_tag", &RegisterPushTokenWire::device_tag));
};

// Names only the device; the user's key comes from the session, so a request can't point at
// another user's tokens.
struct UnregisterPushTokenWire {
  std::string device_tag;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("device_tag", &UnregisterPushTokenWire::device_tag));
};

// The store's refusals by name; anything else is the store failing.
std::string_view RegisterRefusal(const Error& e) {
  // The returned strings are sent to the client as they are, so they are part of the protocol.
  if (e.Is(push::kErrTooManyTokens)) return "too_many_tokens";
  if (e.Is(push::kErrTokenTooLarge)) return "token_too_large";
  if (e.Is(push::kErrDeviceTagTooLarge)) return "device_tag_too_large";
  if (e.Is(push::kErrPlatformTooLarge)) return "platform_too_large";
  if (e.Is(kv::kErrStorageFull)) return "storage_full";
  return "internal_error";
}

// Stores a push token under the session's key and the given device tag. The store check comes
// before decoding, so a node without push answers push_unavailable even to a malformed payload.
asio::awaitable<void> RegisterPushToken(Session& s, std::string_view payload) {
  push::Store* store = s.Config().push;
  if (store == nullptr) {
    co_await s.WriteError("push_unavailable");
    co_return;
  }
  auto req = protocol::DecodePayload<RegisterPushTokenWire>(payload);
  if (!req) {
    co_await s.WriteError("invalid_payload");
    co_return;
  }
  // Stored as sent: the platform tells the gateway how to reach the token.
  const Clock& clock = s.Config().clock ? *s.Config().clock : SystemClock::Instance();
  // The time is this node's, in seconds, not one the client sends. Token and platform are moved
  // out of `req` here, but device_tag stays, because the call below still reads it.
  push::TokenRecord rec{std::move(req->token), std::move(req->platform), clock.UnixSeconds()};
  // `req` and `rec` are borrowed, which works because both live in this coroutine's frame until
  // Offload has finished.
  auto work = [store, key = s.Key(), &req, &rec] { return store->Register(key, req->device_tag, rec); };
  Status st = co_await s.Offload(std::move(work));
  if (!st) {
    const std::string_view reason = RegisterRefusal(st.error());
    co_await s.WriteError(reason);
    co_return;
  }
  std::string ack = protocol::EncodeFrame("ack");
  co_await s.Reply(std::move(ack));
}

// Never answers.
asio::awaitable<void> UnregisterPushToken(Session& s, std::string_view payload) {
  // A missing store, an undecodable payload and a failed removal all end the same way, without a
  // frame or a log line, so a client can't wait on a reply.
  push::Store* store = s.Config().push;
  if (store == nullptr) co_return;
  auto req = protocol::DecodePayload<UnregisterPushTokenWire>(payload);
  if (!req) co_return;
  auto work = [store, key = s.Key(), &req] { return store->Unregister(key, req->device_tag); };
  (void)co_await s.Offload(std::move(work));
}

constexpr DispatchRow kRows[] = {
    {"register_push_token", &RegisterPushToken},
    {"unregister_push_token", &UnregisterPushToken},
};

}  // namespace

std::span<const DispatchRow> PushOperations() { return kRows; }

}  // namespace kestrune::wsapi
