#pragma once

// Member definitions of BasicSafeConn, for the files that instantiate it
// (safeconn.cc for the node, the write-queue test for Beast's test stream).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/wsapi/safeconn.h"

namespace kestrune::wsapi {

template <class Ws>
BasicSafeConn<Ws>::BasicSafeConn(Ws&& ws, SafeConnOptions options)
    : ws_(std::move(ws)), options_(std::move(options)), room_(ws_.get_executor()), watchdog_(ws_.get_executor()) {}

template <class Ws>
bool BasicSafeConn<Ws>::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

template <class Ws>
void BasicSafeConn<Ws>::PushLocked(std::string frame, Kind kind) {
  queued_bytes_ += frame.size();
  queue_.push_back(Item{std::move(frame), kind});
  if (!writing_) {
    writing_ = true;
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->WriteNext(); });
  }
}

template <class Ws>
Status BasicSafeConn<Ws>::Queue(std::string frame, Kind kind) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return kErrConnClosed;
    if (queue_.empty() || queued_bytes_ + frame.size() <= options_.max_queued_bytes) {
      PushLocked(std::move(frame), kind);
      return Ok();
    }
  }
  Close();
  return kErrWriteQueueFull;
}

template <class Ws>
Status BasicSafeConn<Ws>::WriteMessage(std::string message) {
  return Queue(std::move(message), Kind::kPlain);
}

template <class Ws>
Status BasicSafeConn<Ws>::WriteEnvelope(std::string frame, const protocol::Envelope& env, bool is_request) {
  auto st = Queue(std::move(frame), is_request ? Kind::kRequestEnvelope : Kind::kEnvelope);
  if (st) {
    Routed routed{Sha256Sum16(env.id), env.from};
    std::lock_guard lock(mu_);
    if (routed_.size() == kSendersRemembered) routed_.erase(routed_.begin());
    routed_.push_back(std::move(routed));
  }
  return st;
}

template <class Ws>
std::optional<std::string> BasicSafeConn<Ws>::TakeSender(std::string_view envelope_id) {
  const TokenKey id = Sha256Sum16(envelope_id);
  std::lock_guard lock(mu_);
  for (auto it = routed_.rbegin(); it != routed_.rend(); ++it) {
    if (it->id != id) continue;
    std::string from = std::move(it->from);
    routed_.erase(std::next(it).base());
    return from;
  }
  return std::nullopt;
}

template <class Ws>
asio::awaitable<bool> BasicSafeConn<Ws>::Send(std::string message) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      if (queue_.empty() || queued_bytes_ + message.size() <= options_.max_queued_bytes) {
        PushLocked(std::move(message), Kind::kPlain);
        co_return true;
      }
    }
    room_.expires_at(asio::steady_timer::time_point::max());
    co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

template <class Ws>
asio::awaitable<void> BasicSafeConn<Ws>::Flush() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.empty()) co_return;
    }
    room_.expires_at(asio::steady_timer::time_point::max());
    co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

template <class Ws>
void BasicSafeConn<Ws>::WriteNext() {
  const std::string* next = nullptr;
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.empty()) {
      if (closed_) {
        dropped.swap(queue_);
        queued_bytes_ = 0;
      }
      writing_ = false;
    } else {
      next = &queue_.front().frame;  // deque keeps element addresses stable on push_back
    }
  }
  if (next == nullptr) {
    room_.cancel();
    std::vector<router::UnsentEnvelope> unsent;
    for (auto& item : dropped) {
      if (item.kind == Kind::kPlain) continue;
      unsent.push_back({std::move(item.frame), item.kind == Kind::kRequestEnvelope});
    }
    if (!unsent.empty() && options_.on_unsent) options_.on_unsent(std::move(unsent));
    return;
  }
  ArmWatchdog();
  ws_.text(true);
  ws_.async_write(asio::buffer(*next), [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                                          size_t) { self->OnWritten(ec); });
}

template <class Ws>
void BasicSafeConn<Ws>::OnWritten(const boost::system::error_code& ec) {
  {
    std::lock_guard lock(mu_);
    if (ec) {
      // Not written: the message stays first in line for the hand-back.
      closed_ = true;
    } else {
      queued_bytes_ -= queue_.front().frame.size();
      queue_.pop_front();
    }
  }
  room_.cancel();
  if (ec) CloseNow();
  WriteNext();
}

template <class Ws>
void BasicSafeConn<Ws>::ArmWatchdog() {
  if (watchdog_armed_) return;
  watchdog_armed_ = true;
  watchdog_.expires_after(options_.write_stall);
  watchdog_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) { self->OnWatchdog(ec); });
}

template <class Ws>
void BasicSafeConn<Ws>::OnWatchdog(const boost::system::error_code& ec) {
  watchdog_armed_ = false;
  if (ec) return;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !writing_) return;
  }
  // Each write to the socket starts when the one before it completed.
  const auto last = ws_.next_layer().LastWriteStart();
  if (std::chrono::steady_clock::now() - last >= options_.write_stall) {
    Close();
    return;
  }
  watchdog_armed_ = true;
  watchdog_.expires_at(last + options_.write_stall);
  watchdog_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) { self->OnWatchdog(ec); });
}

template <class Ws>
void BasicSafeConn<Ws>::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->CloseNow(); });
}

template <class Ws>
void BasicSafeConn<Ws>::CloseNow() {
  // Closing the socket ends a write in progress; its completion hands the
  // queue back. Data the socket already took still reaches the client.
  beast::get_lowest_layer(ws_).close();
  room_.cancel();
  watchdog_.cancel();
}

}  // namespace kestrune::wsapi
