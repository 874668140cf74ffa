#include "internal/wsapi/safeconn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::wsapi {

SafeConn::SafeConn(WsStream&& ws) : ws_(std::move(ws)), room_(ws_.get_executor()) {}

bool SafeConn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void SafeConn::PushLocked(std::string message) {
  queued_bytes_ += message.size();
  queue_.push_back(std::move(message));
  if (!writing_) {
    writing_ = true;
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
  }
}

Status SafeConn::WriteMessage(std::string message) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return kErrConnClosed;
    if (queue_.empty() || queued_bytes_ + message.size() <= kMaxQueuedBytes) {
      PushLocked(std::move(message));
      return Ok();
    }
  }
  Close();
  return kErrWriteQueueFull;
}

asio::awaitable<bool> SafeConn::Send(std::string message) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      if (queue_.empty() || queued_bytes_ + message.size() <= kMaxQueuedBytes) {
        PushLocked(std::move(message));
        co_return true;
      }
    }
    room_.expires_at(asio::steady_timer::time_point::max());
    co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> SafeConn::Flush() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.empty()) co_return;
    }
    room_.expires_at(asio::steady_timer::time_point::max());
    co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void SafeConn::WriteNext() {
  const std::string* next = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.empty()) {
      if (closed_) {
        queue_.clear();
        queued_bytes_ = 0;
      }
      writing_ = false;
      room_.cancel();
      return;
    }
    next = &queue_.front();  // deque keeps element addresses stable on push_back
  }
  ws_.text(true);
  ws_.async_write(asio::buffer(*next), [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
    self->OnWritten(ec);
  });
}

void SafeConn::OnWritten(const boost::system::error_code& ec) {
  {
    std::lock_guard lock(mu_);
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
    if (ec) closed_ = true;
  }
  room_.cancel();
  if (ec) CloseNow();
  WriteNext();
}

void SafeConn::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
}

void SafeConn::CloseNow() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
  room_.cancel();
}

}  // namespace kestrune::wsapi
