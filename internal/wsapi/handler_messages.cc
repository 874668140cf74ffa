// Direct messages: "send_message" hands an envelope to the node for
// delivery; "envelope_ack" removes a received envelope from the mailbox and
// tells its sender it arrived.
#include "internal/homenode/store.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "internal/router/router.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/handler.h"
#include "internal/wsapi/validate_send_message.h"
#include "lib/base/clock.h"
#include "lib/json/codec.h"
#include "lib/log/log.h"

namespace kestrune::wsapi {
namespace {

asio::awaitable<void> SendMessage(Session& s, std::string_view payload) {
  const ValidatorDeps* validator = s.Config().validator;
  if (validator == nullptr) {
    co_await s.WriteError("internal_error");
    co_return;
  }
  auto req = protocol::DecodePayload<protocol::SendMessage>(payload);
  if (!req) {
    co_await s.WriteError("invalid_payload");
    co_return;
  }
  const std::string from8(Short(req->envelope.from)), to8(Short(req->envelope.to));
  // The envelope may be tens of MiB: the check hands it on without a copy.
  auto verdict = ValidateSendMessage(*validator, s.Key(), std::move(*req));
  if (!verdict) {
    // The texts are the client's own, unchecked: quoted, so that control
    // characters cannot forge log lines.
    log::Printf("send_message rejected: from={} to={} reason={}", log::Quote(from8), log::Quote(to8),
                verdict.error().Text());
    const std::string reason = verdict.error().Text();
    co_await s.WriteError(reason);
    co_return;
  }
  const protocol::Envelope& env = verdict->envelope;
  const bool is_request = verdict->is_request;
  if (router::Router* router = s.Config().router) {
    // A connected recipient is written to from here; other nodes are asked
    // next, and then the mailbox, whose durable commit no thread waits for.
    if (!router->TryDeliverLive(env, is_request)) {
      Status routed = co_await router->RouteTagged(env, is_request);
      if (!routed) {
        // Nothing was delivered or stored: acknowledging would tell the
        // sender the envelope is safe when it is lost.
        log::Printf("route error: {}", routed.error().Text());
        co_await s.WriteError("internal_error");
        co_return;
      }
    }
    log::Printf("send_message: from={} to={} isRequest={} len={}", Short(env.from), Short(env.to),
                is_request ? "true" : "false", env.payload ? env.payload->Size() : 0);
  }
  protocol::SendAckWire ack;
  ack.envelope_id = env.id;
  std::string frame = protocol::EncodeFrame("send_ack", ack);
  co_await s.Reply(std::move(frame));
}

// The acknowledging client may ask for its sender to be told. The sender is
// whoever really sent this client an envelope with that id: the one stored
// in its mailbox, or the one recently routed to its connection. The `from`
// the client writes only asks for the notice; it is never the address, or
// any client could make the node write into any user's mailbox without a
// first-contact authorization.
asio::awaitable<void> EnvelopeAck(Session& s, std::string_view payload) {
  homenode::Store* store = s.Config().store;
  if (store == nullptr) co_return;
  auto ack = protocol::DecodePayload<protocol::EnvelopeAckWire>(payload);
  if (!ack) co_return;
  // No stored envelope has a longer id: its key would not fit.
  if (ack->envelope_id.size() > homenode::kMaxKeySize) co_return;
  router::Router* router = s.Config().router;
  const Clock& clock = s.Config().clock ? *s.Config().clock : SystemClock::Instance();
  // The removal joins the mailbox's next group commit; no thread waits for
  // it meanwhile.
  std::string recipient = s.Key(), id = ack->envelope_id;
  auto removed = co_await store->RemoveAsync(std::move(recipient), std::move(id));
  std::optional<std::string> sender = removed ? std::move(*removed) : std::nullopt;
  if (!sender) sender = s.Conn().TakeSender(ack->envelope_id);
  if (ack->from.empty() || !router || !sender) co_return;
  protocol::Envelope note;
  note.from = s.Key();
  note.to = std::move(*sender);
  const std::string body = json::Encode(protocol::DeliveredNotifyWire{ack->envelope_id, s.Key()});
  note.payload = json::Base64Text::FromBytes(AsBytes(body));
  note.ts = clock.UnixSeconds();
  note.kind = protocol::kKindDeliveredNotify;
  // The sender may be connected to another node: the notice is routed like
  // any envelope.
  Status routed = co_await router->RouteTagged(note, false);
  if (!routed) log::Printf("delivered_notify: route to {} err={}", Short(note.to), routed.error().Text());
}

constexpr DispatchRow kRows[] = {
    {"send_message", &SendMessage},
    {"envelope_ack", &EnvelopeAck},
};

}  // namespace

std::span<const DispatchRow> MessageOperations() { return kRows; }

}  // namespace kestrune::wsapi
