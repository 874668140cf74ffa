// Direct messages: "send_message" hands an envelope to the node for
// delivery; "envelope_ack" removes a received envelope from the mailbox and
// tells its sender it arrived.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/homenode/store.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "internal/router/router.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/gateway_metrics.h"
#include "internal/wsapi/handler.h"
#include "internal/wsapi/spawn.h"
#include "internal/wsapi/validate_send_message.h"
#include "lib/base/clock.h"
#include "lib/json/codec.h"
#include "lib/kv/kv.h"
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
        // A node without room says so: the sender keeps the envelope and
        // may try again later.
        log::Printf("route error: {}", routed.error().Text());
        const char* reason = routed.error().Is(kv::kErrStorageFull) ? "storage_full" : "internal_error";
        co_await s.WriteError(reason);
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

// Acknowledgements of one connection, removed and answered in order by one
// task on the connection's strand (AckQueue::Drain), so that the read loop
// goes on to the next frame while a removal waits for the disk, and the
// acknowledgements that arrived meanwhile are removed together: one grouped
// call whose entries are neighbours in the mailbox, instead of a commit
// each. Nothing is answered to an acknowledgement; the notices to senders
// are routed in the order of the acknowledgements, one after another, as
// when each was handled before the next was read.
//
// Any other operation of the connection starts only once the queue is
// done (SettleAcknowledgements, from the session's dispatch), so that what
// it does and answers still follows every acknowledgement before it; a new
// session of the same key lists its mailbox only once the acknowledgements
// of its other connections are removed (AcknowledgementsPending).
//
// A queue lives while it has work, found by its connection in a registry;
// it holds the connection, so a server shutting down, which waits for its
// connections to go, also waits for the acknowledgements they took.
class AckQueue : public std::enable_shared_from_this<AckQueue> {
 public:
  struct Ack {
    std::string id;
    bool notify = false;
  };
  // Queued acknowledgements beyond which the read loop waits for the queue.
  static constexpr size_t kMaxPending = 256;

  // The connection's queue, made when it has none.
  static std::shared_ptr<AckQueue> For(Session& s) {
    std::lock_guard lock(registry_mu_);
    auto& q = registry_[s.ConnPtr().get()];
    if (!q) {
      q = std::make_shared<AckQueue>(s);
      registered_.fetch_add(1, std::memory_order_release);
    }
    return q;
  }

  explicit AckQueue(Session& s)
      : conn_(s.ConnPtr()),
        key_(s.Key()),
        store_(s.Config().store),
        router_(s.Config().router),
        clock_(s.Config().clock ? s.Config().clock : &SystemClock::Instance()),
        room_(s.Conn().get_executor()) {}

  // Whether the session's connection has acknowledgements in progress.
  static bool InFlight(Session& s) {
    if (registered_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(registry_mu_);
    return registry_.contains(s.ConnPtr().get());
  }

  // Waits (on the connection's strand) until the connection has no
  // acknowledgement left to remove or answer.
  static asio::awaitable<void> Settle(Session& s) {
    std::shared_ptr<AckQueue> q;
    {
      std::lock_guard lock(registry_mu_);
      auto it = registry_.find(s.ConnPtr().get());
      if (it == registry_.end()) co_return;
      q = it->second;
    }
    while (q->running_) {
      q->room_.expires_at(asio::steady_timer::time_point::max());
      co_await q->room_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Whether any connection of `key` has acknowledgements in progress.
  static bool Pending(std::string_view key) {
    if (registered_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(registry_mu_);
    for (const auto& [conn, q] : registry_) {
      if (q->key_ == key) return true;
    }
    return false;
  }

  // Takes one acknowledgement (on the connection's strand), starting the
  // task when it is not running; waits while the queue is full.
  asio::awaitable<void> Push(Ack ack) {
    while (pending_.size() >= kMaxPending) {
      room_.expires_at(asio::steady_timer::time_point::max());
      co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    pending_.push_back(std::move(ack));
    if (running_) co_return;
    running_ = true;
    auto self = shared_from_this();
    SpawnLogged(room_.get_executor(), "envelope acknowledgements", [self] { return self->Drain(); });
  }

 private:
  asio::awaitable<void> Drain() {
    // However the task ends, the queue leaves the registry with it (an
    // exception included), so the next acknowledgement starts afresh.
    struct Leave {
      AckQueue& q;
      ~Leave() {
        q.running_ = false;
        q.room_.cancel();
        std::lock_guard lock(registry_mu_);
        auto it = registry_.find(q.conn_.get());
        if (it != registry_.end() && it->second.get() == &q) {
          registry_.erase(it);
          registered_.fetch_sub(1, std::memory_order_release);
        }
      }
    } leave{*this};
    while (!pending_.empty()) {
      std::vector<Ack> batch;
      batch.swap(pending_);
      room_.cancel();
      std::vector<std::string> ids;
      ids.reserve(batch.size());
      for (const auto& a : batch) ids.push_back(a.id);
      std::string recipient = key_;
      auto removed = co_await store_->RemoveAllAsync(std::move(recipient), std::move(ids));
      for (size_t i = 0; i < batch.size(); ++i) {
        std::optional<std::string> sender = removed ? std::move((*removed)[i]) : std::nullopt;
        if (!sender) sender = conn_->TakeSender(batch[i].id);
        if (sender) Gateway().envelopes_acked.Inc();
        if (!batch[i].notify || !router_ || !sender) continue;
        const std::string& id = batch[i].id;
        co_await Notify(id, *sender);
      }
    }
  }

  // The acknowledging client may ask for its sender to be told. The sender
  // is whoever really sent this client an envelope with that id: the one
  // stored in its mailbox, or the one recently routed to its connection.
  // The `from` the client writes only asks for the notice; it is never the
  // address, or any client could make the node write into any user's
  // mailbox without a first-contact authorization.
  asio::awaitable<void> Notify(const std::string& id, const std::string& sender) {
    protocol::Envelope note;
    note.from = key_;
    note.to = sender;
    const std::string body = json::Encode(protocol::DeliveredNotifyWire{id, key_});
    note.payload = json::Base64Text::FromBytes(AsBytes(body));
    note.ts = clock_->UnixSeconds();
    note.kind = protocol::kKindDeliveredNotify;
    // The sender may be connected to another node: the notice is routed
    // like any envelope.
    Status routed = co_await router_->RouteTagged(note, false);
    if (!routed) log::Printf("delivered_notify: route to {} err={}", Short(note.to), routed.error().Text());
  }

  static inline std::atomic<size_t> registered_{0};  // registry_.size(), read without the lock
  static inline std::mutex registry_mu_;
  static inline std::unordered_map<const SafeConn*, std::shared_ptr<AckQueue>> registry_;

  const std::shared_ptr<SafeConn> conn_;
  const std::string key_;
  homenode::Store* const store_;
  router::Router* const router_;
  const Clock* const clock_;
  // Touched on the connection's strand only.
  std::vector<Ack> pending_;
  bool running_ = false;
  asio::steady_timer room_;  // the read loop waits on it while the queue is full
};

}  // namespace

bool AcknowledgementsInFlight(Session& s) { return AckQueue::InFlight(s); }

asio::awaitable<void> SettleAcknowledgements(Session& s) { co_await AckQueue::Settle(s); }

bool AcknowledgementsPending(std::string_view key) { return AckQueue::Pending(key); }

namespace {

asio::awaitable<void> EnvelopeAck(Session& s, std::string_view payload) {
  if (s.Config().store == nullptr) co_return;
  auto ack = protocol::DecodePayload<protocol::EnvelopeAckWire>(payload);
  if (!ack) co_return;
  // No stored envelope has a longer id: its key would not fit.
  if (ack->envelope_id.size() > homenode::kMaxKeySize) co_return;
  std::shared_ptr<AckQueue> queue = AckQueue::For(s);
  AckQueue::Ack item{std::move(ack->envelope_id), !ack->from.empty()};
  co_await queue->Push(std::move(item));
}

constexpr DispatchRow kRows[] = {
    {"send_message", &SendMessage},
    {"envelope_ack", &EnvelopeAck},
};

}  // namespace

std::span<const DispatchRow> MessageOperations() { return kRows; }

}  // namespace kestrune::wsapi
