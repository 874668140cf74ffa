#include "internal/router/router.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/protocol/frame.h"
#include "lib/log/log.h"

namespace kestrune::router {

inline constexpr std::string_view kDeliverMessage = "deliver_message";

void Router::Register(const std::string& pubkey, std::shared_ptr<ConnWriter> conn, std::string ip) {
  {
    std::unique_lock lock(mu_);
    clients_[pubkey] = Entry{std::move(conn), std::move(ip), clock_.UnixMillis()};
  }
  if (presence_ != nullptr) presence_->Online(pubkey);
}

void Router::Unregister(const std::string& pubkey, const ConnWriter* conn) {
  {
    std::unique_lock lock(mu_);
    auto it = clients_.find(pubkey);
    if (it != clients_.end() && it->second.conn.get() == conn) clients_.erase(it);
  }
  if (presence_ != nullptr) presence_->Offline(pubkey);
}

bool Router::Kick(const std::string& pubkey) {
  std::shared_ptr<ConnWriter> conn;
  {
    std::unique_lock lock(mu_);
    auto it = clients_.find(pubkey);
    if (it == clients_.end()) return false;
    conn = std::move(it->second.conn);
    clients_.erase(it);
  }
  conn->Close();
  if (presence_ != nullptr) presence_->Offline(pubkey);
  return true;
}

std::shared_ptr<ConnWriter> Router::Lookup(const std::string& pubkey) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(pubkey);
  return it == clients_.end() ? nullptr : it->second.conn;
}

bool Router::WriteTo(const std::string& pubkey, std::string frame) {
  auto conn = Lookup(pubkey);
  if (!conn) return false;
  if (conn->WriteMessage(std::move(frame))) return true;
  Unregister(pubkey, conn.get());
  return false;
}

bool Router::DeliverIfOnline(const protocol::Envelope& env) {
  auto conn = Lookup(env.to);
  if (!conn) return false;
  // Counted like every live delivery: a connection that fails before
  // writing it hands it back (Requeue), which takes the count back.
  if (conn->WriteEnvelope(protocol::EncodeFrame(kDeliverMessage, env), env, false)) {
    delivered_live_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  Unregister(env.to, conn.get());
  return false;
}

bool Router::TryDeliverLive(const protocol::Envelope& env, bool is_request) {
  auto conn = Lookup(env.to);
  if (!conn) return false;
  auto st = conn->WriteEnvelope(protocol::EncodeFrame(kDeliverMessage, env), env, is_request);
  if (st) {
    delivered_live_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  log::Printf("route: recipient {} disconnected mid-send, queuing: {}", env.to, st.error().Text());
  Unregister(env.to, conn.get());
  return false;
}

Status Router::RouteLocal(const protocol::Envelope& env, bool is_request) {
  return RouteLocalWith(mailbox_put_, env, is_request);
}

Status Router::RouteLocalWith(const MailboxPut& put, const protocol::Envelope& env, bool is_request) {
  if (TryDeliverLive(env, is_request)) return Ok();
  if (!put) return Error::Msg("recipient offline and no store configured");
  if (auto st = put(env, is_request); !st) return st;
  queued_offline_.fetch_add(1, std::memory_order_relaxed);
  if (wake_) wake_(env.to);
  return Ok();
}

Task<Status> Router::RouteLocalAsync(const protocol::Envelope& env, bool is_request) {
  if (TryDeliverLive(env, is_request)) co_return Ok();
  if (mailbox_put_async_) {
    Status st = co_await mailbox_put_async_(env, is_request);
    if (!st) co_return st;
    queued_offline_.fetch_add(1, std::memory_order_relaxed);
    if (wake_) wake_(env.to);
    co_return Ok();
  }
  if (blocking_ == nullptr) co_return RouteLocal(env, is_request);
  auto store = [this, &env, is_request]() -> Task<Status> { co_return RouteLocal(env, is_request); };
  Status st = co_await boost::asio::co_spawn(*blocking_, std::move(store), boost::asio::use_awaitable);
  co_return st;
}

Task<Status> Router::RouteTagged(const protocol::Envelope& env, bool is_request) {
  if (federation_ != nullptr && !Lookup(env.to)) {
    Result<bool> delivered = co_await federation_->Deliver(env, is_request);
    if (!delivered) {
      log::Printf("route: federation deliver {}: {}", env.to, delivered.error().Text());
    } else if (*delivered) {
      co_return Ok();
    }
  }
  Status st = co_await RouteLocalAsync(env, is_request);
  co_return st;
}

void Router::Requeue(std::vector<UnsentEnvelope> unsent) {
  for (auto& u : unsent) {
    delivered_live_.fetch_sub(1, std::memory_order_relaxed);
    // The frame is our own encoding of the envelope, so it decodes.
    auto frame = protocol::DecodeFrame(u.frame);
    if (!frame) continue;
    auto env = protocol::DecodePayload<protocol::Envelope>(frame->payload);
    u.frame = std::string();  // the decoded envelope holds the bytes now
    if (!env) continue;
    const MailboxPut& put = mailbox_hand_back_ ? mailbox_hand_back_ : mailbox_put_;
    if (auto st = RouteLocalWith(put, *env, u.is_request); !st) {
      log::Printf("route: requeue for {} failed: {}", env->to, st.error().Text());
    }
  }
}

std::vector<ClientInfo> Router::OnlineClients() const {
  std::shared_lock lock(mu_);
  std::vector<ClientInfo> out;
  out.reserve(clients_.size());
  for (const auto& [key, e] : clients_) out.push_back({key, e.ip, e.connected_at_ms});
  return out;
}

size_t Router::OnlineCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

MsgMetrics Router::Metrics() const {
  return {delivered_live_.load(std::memory_order_relaxed), queued_offline_.load(std::memory_order_relaxed)};
}

}  // namespace kestrune::router
