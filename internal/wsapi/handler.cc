#include "internal/wsapi/handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/homenode/store.h"
#include "internal/identity/registry.h"
#include "internal/pairing/store.h"
#include "internal/protocol/errors.h"
#include "internal/protocol/frame.h"
#include "internal/router/router.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/gateway_metrics.h"
#include "lib/log/log.h"

namespace kestrune::wsapi {

namespace {
// Stored bytes read from the mailbox at a time on connect.
constexpr size_t kMailboxPageBytes = 4 << 20;
// How long (in 2 ms polls) a connecting session waits for another
// connection's acknowledgements before it lists the mailbox.
constexpr int kAckSettlePolls = 500;

// Runs a clean-up step however the scope is left, exceptions included.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};
}  // namespace

std::string_view Short(std::string_view s, size_t n) { return s.substr(0, std::min(n, s.size())); }

Session::Session(const SessionDeps& deps, std::shared_ptr<SafeConn> conn, std::string pubkey, std::string client_ip)
    : deps_(deps), conn_(std::move(conn)), pubkey_(std::move(pubkey)), client_ip_(std::move(client_ip)) {}

asio::awaitable<void> Session::Reply(std::string frame) { co_await conn_->Send(std::move(frame)); }

asio::awaitable<void> Session::WriteError(std::string_view reason) {
  std::string frame = protocol::ErrorReasonFrame(reason);
  co_await conn_->Send(std::move(frame));
}

asio::awaitable<void> Session::Run() {
  router::Router* router = deps_.config.router;
  if (router) router->Register(pubkey_, conn_, client_ip_);
  const ScopeExit unregister([&] {
    if (router) router->Unregister(pubkey_, conn_.get());
    if (!username_.empty() && deps_.config.registry) deps_.config.registry->MarkDisconnected(username_);
    // The pairing sessions this connection opened end with it.
    if (deps_.config.pairing) deps_.config.pairing->EndConnection(pubkey_, std::weak_ptr<router::ConnWriter>(conn_));
  });

  co_await SendMailbox();

  // ReadMessage in steps (see SafeConn::TryRead): while idle, the session
  // holds only this frame and the wait.
  for (;;) {
    const SafeConn::ReadStep step = conn_->TryRead();
    if (step.kind == SafeConn::ReadStep::Kind::kMessage) {
      // The message stays valid until the next read.
      co_await Dispatch(step.message);
    } else if (step.kind == SafeConn::ReadStep::Kind::kWait) {
      auto [ec] = co_await conn_->WaitReadable();
      if (ec) break;
    } else if (step.kind == SafeConn::ReadStep::Kind::kControl) {
      if (!co_await conn_->OnControl(step.control)) break;
    } else {
      break;
    }
  }
}

// Waiting envelopes go out first; they stay in the mailbox until the client
// acknowledges each one, so every reconnect sends them again. They are read
// a page at a time, so a full mailbox never sits in memory at once.
asio::awaitable<void> Session::SendMailbox() {
  homenode::Store* store = deps_.config.store;
  if (!store) co_return;
  // Acknowledgements another connection of this key has just sent are
  // removed first (a few commits at most), so that they are not sent
  // again. Bounded: past the limit the mailbox goes out as it is.
  if (AcknowledgementsPending(pubkey_)) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer poll(executor);
    for (int i = 0; i < kAckSettlePolls && AcknowledgementsPending(pubkey_); ++i) {
      poll.expires_after(std::chrono::milliseconds(2));
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  // Most mailboxes are empty: that takes one key lookup, made here; reading
  // out what waits goes to the blocking pool.
  auto waiting = store->HasAny(pubkey_);
  if (waiting && !*waiting) co_return;
  std::string after;
  do {
    auto read = [store, key = pubkey_, after] { return store->ListPage(key, after, kMailboxPageBytes); };
    auto page = co_await Offload(std::move(read));
    if (!page) co_return;  // a listing that fails is skipped
    for (const auto& env : page->envelopes) {
      std::string frame = protocol::EncodeFrame("deliver_message", env);
      if (!co_await conn_->Send(std::move(frame))) {
        log::Printf("handler: deliver queued message failed: {}", Error(kErrConnClosed).Text());
        conn_->Close();
        co_return;
      }
    }
    after = std::move(page->next_key);
  } while (!after.empty());
}

asio::awaitable<void> Session::Dispatch(std::string_view message) {
  // The payload stays a view of `message`, which outlives the operation.
  auto frame = protocol::DecodeFrameView(message);
  if (!frame) {
    Gateway().frames_in.Inc(kOtherFrameType);
    log::Printf("dispatch: unmarshal error: {}", frame.error().Text());
    co_return;
  }
  Gateway().frames_in.Inc(FrameTypeIndex(frame->type));
  // Any type without a row is not served by this node: dropped silently.
  Operation op = FindOperation(frame->type);
  if (!op) co_return;
  // Acknowledgements run ahead; anything else starts after them, as if each
  // frame had been served before the next was read.
  if (frame->type != kRunsAhead && AcknowledgementsInFlight(*this)) co_await SettleAcknowledgements(*this);
  co_await op(*this, frame->payload.text);
}

}  // namespace kestrune::wsapi
