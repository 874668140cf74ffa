#include "internal/wsapi/handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/homenode/store.h"
#include "internal/protocol/errors.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "internal/router/router.h"
#include "internal/wsapi/handler_invite.h"
#include "internal/wsapi/handler_revocation.h"
#include "internal/wsapi/validate_send_message.h"
#include "lib/base/clock.h"
#include "lib/json/codec.h"
#include "lib/log/log.h"

namespace kestrune::wsapi {

namespace {
constexpr size_t kKeptReadBuffer = 64 * 1024;
}  // namespace

std::string_view Short(std::string_view s, size_t n) { return s.substr(0, std::min(n, s.size())); }

Session::Session(const SessionDeps& deps, std::shared_ptr<SafeConn> conn, std::string pubkey, std::string client_ip)
    : deps_(deps), conn_(std::move(conn)), pubkey_(std::move(pubkey)), client_ip_(std::move(client_ip)) {}

// Callables and frames are always named locals before a co_await: the
// compiler we build with destroys some temporaries of a co_await expression
// twice.
template <class F>
auto Session::Offload(F fn) -> asio::awaitable<decltype(fn())> {
  using R = decltype(fn());
  auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
  R result = co_await asio::co_spawn(*deps_.blocking, std::move(task), asio::use_awaitable);
  co_return result;
}

asio::awaitable<void> Session::WriteError(std::string_view reason) {
  std::string frame = protocol::ErrorReasonFrame(reason);
  co_await conn_->Send(std::move(frame));
}

asio::awaitable<void> Session::Run() {
  router::Router* router = deps_.config.router;
  if (router) router->Register(pubkey_, conn_, client_ip_);

  bool alive = true;
  // Waiting envelopes go out first; they stay in the mailbox until the client
  // acknowledges each one, so every reconnect sends them again.
  // Most mailboxes are empty: that takes one key lookup, made here; reading
  // out what waits goes to the blocking pool.
  homenode::Store* store = deps_.config.store;
  if (store) {
    auto waiting = store->HasAny(pubkey_);
    if (waiting && !*waiting) store = nullptr;
  }
  if (store) {
    auto list = [store, key = pubkey_] { return store->List(key); };
    auto listed = co_await Offload(std::move(list));
    if (listed) {
      for (const auto& env : *listed) {
        std::string frame = protocol::EncodeFrame("deliver_message", env);
        if (!co_await conn_->Send(std::move(frame))) {
          log::Printf("handler: deliver queued message failed: {}", Error(kErrConnClosed).Text());
          alive = false;
          break;
        }
      }
    }
  }

  beast::flat_buffer buffer;
  while (alive) {
    auto [ec, n] = co_await conn_->Stream().async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // A flat buffer holds the message contiguously: dispatch it in place.
    const std::string_view message(static_cast<const char*>(buffer.data().data()), buffer.size());
    co_await Dispatch(message);
    buffer.consume(buffer.size());
    // Don't keep a large message's allocation for the rest of the session.
    if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
  }

  if (router) router->Unregister(pubkey_, conn_.get());
}

asio::awaitable<void> Session::Dispatch(std::string_view message) {
  auto frame = protocol::DecodeFrame(message);
  if (!frame) {
    log::Printf("dispatch: unmarshal error: {}", frame.error().Text());
    co_return;
  }
  const std::string& type = frame->type;
  const std::string_view payload = frame->payload.text();
  if (type == "send_message") {
    co_await HandleSendMessage(payload);
  } else if (type == "envelope_ack") {
    co_await HandleEnvelopeAck(payload);
  } else if (type == "publish_invite" || type == "cancel_invite" || type == "claim_invite") {
    if (deps_.invites) co_await HandleInvite(type, payload);
  } else if (type == "publish_revocation" || type == "unpublish_revocation") {
    if (deps_.revocations) co_await HandleRevocation(type, payload);
  }
  // Any other type is not served by this node: dropped without a reply.
}

asio::awaitable<void> Session::HandleSendMessage(std::string_view payload) {
  const ValidatorDeps* validator = deps_.config.validator;
  if (validator == nullptr) {
    co_await WriteError("internal_error");
    co_return;
  }
  auto req = protocol::DecodePayload<protocol::SendMessage>(payload);
  if (!req) {
    co_await WriteError("invalid_payload");
    co_return;
  }
  const std::string from8(Short(req->envelope.from)), to8(Short(req->envelope.to));
  // The envelope may be tens of MiB: the check hands it on without a copy.
  auto verdict = ValidateSendMessage(*validator, pubkey_, std::move(*req));
  if (!verdict) {
    log::Printf("send_message rejected: from={} to={} reason={}", from8, to8, verdict.error().Text());
    const std::string reason = verdict.error().Text();
    co_await WriteError(reason);
    co_return;
  }
  const protocol::Envelope& env = verdict->envelope;
  const bool is_request = verdict->is_request;
  if (router::Router* router = deps_.config.router) {
    // A connected recipient is written to from here; only the mailbox (a
    // durable commit) waits on the blocking pool.
    if (!router->TryDeliverLive(env)) {
      auto route = [router, &env, is_request] { return router->RouteTagged(env, is_request); };
      auto routed = co_await Offload(std::move(route));
      if (!routed) {
        // Nothing was delivered or stored: acknowledging would tell the
        // sender the envelope is safe when it is lost.
        log::Printf("route error: {}", routed.error().Text());
        co_await WriteError("internal_error");
        co_return;
      }
    }
    log::Printf("send_message: from={} to={} isRequest={} len={}", Short(env.from), Short(env.to),
                is_request ? "true" : "false", env.payload ? env.payload->size() : 0);
  }
  protocol::SendAckWire ack;
  ack.envelope_id = env.id;
  std::string frame = protocol::EncodeFrame("send_ack", ack);
  co_await conn_->Send(std::move(frame));
}

asio::awaitable<void> Session::HandleEnvelopeAck(std::string_view payload) {
  homenode::Store* store = deps_.config.store;
  if (store == nullptr) co_return;
  auto ack = protocol::DecodePayload<protocol::EnvelopeAckWire>(payload);
  if (!ack) co_return;
  router::Router* router = deps_.config.router;
  auto work = [&, store, router] {
    if (!ack->from.empty() && router) {
      protocol::Envelope note;
      note.from = pubkey_;
      note.to = ack->from;
      const std::string body = json::Encode(protocol::DeliveredNotifyWire{ack->envelope_id, pubkey_});
      note.payload = Bytes(body.begin(), body.end());
      note.ts = (deps_.config.clock ? *deps_.config.clock : SystemClock::Instance()).UnixSeconds();
      note.kind = protocol::kKindDeliveredNotify;
      if (auto st = router->RouteTagged(note, false); !st) {
        log::Printf("delivered_notify: route to {} err={}", Short(ack->from), st.error().Text());
      }
    }
    (void)store->Delete(pubkey_, ack->envelope_id);
    return 0;
  };
  co_await Offload(std::move(work));
}

asio::awaitable<void> Session::HandleInvite(std::string_view type, std::string_view payload) {
  auto work = [this, t = std::string(type), p = std::string(payload)] {
    return deps_.invites->Handle(t, p, pubkey_);
  };
  std::string reply = co_await Offload(std::move(work));
  co_await conn_->Send(std::move(reply));
}

asio::awaitable<void> Session::HandleRevocation(std::string_view type, std::string_view payload) {
  auto work = [this, t = std::string(type), p = std::string(payload)] {
    return deps_.revocations->Handle(t, p, pubkey_);
  };
  std::string reply = co_await Offload(std::move(work));
  co_await conn_->Send(std::move(reply));
}

}  // namespace kestrune::wsapi
