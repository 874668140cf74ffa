#include "internal/wsapi/safeconn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/wsapi/gateway_metrics.h"
#include "lib/websocket/frame.h"

namespace kestrune::wsapi {

namespace {

using namespace std::chrono_literals;
using websocket::Event;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Frames handed to one system call at most (two iovecs each).
constexpr size_t kFramesPerWrite = 32;
// Reads of small frames go through a per-thread buffer of this size.
constexpr size_t kScratchSize = 64 << 10;
// The closing handshake: the close frame and what precedes it may take this
// long to leave, then input is drained for at most as long.
constexpr auto kCloseLinger = 5s;

uint8_t* Scratch() {
  thread_local std::unique_ptr<uint8_t[]> scratch(new uint8_t[kScratchSize]);
  return scratch.get();
}

}  // namespace

// ---- input buffer ----

void SafeConn::InputBuffer::Reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
  if (size_) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = capacity;
}

void SafeConn::InputBuffer::Append(const uint8_t* bytes, size_t n) {
  if (Room() < n) Reserve(std::max(size_ + n, capacity_ + capacity_ / 2));
  std::memcpy(data_.get() + size_, bytes, n);
  size_ += n;
}

void SafeConn::InputBuffer::Consume(size_t n) {
  if (n >= size_) {
    data_.reset();
    size_ = capacity_ = 0;
    return;
  }
  if (n == 0) return;
  std::memmove(data_.get(), data_.get() + n, size_ - n);
  size_ -= n;
}

// ---- construction ----

SafeConn::SafeConn(tcp::socket&& socket, std::shared_ptr<const SafeConnOptions> options, std::shared_ptr<void> owner,
                   std::string_view already_read)
    : socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      options_(std::move(options)),
      owner_(std::move(owner)),
      parser_(websocket::Role::kServer, options_->read_limit) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (!already_read.empty()) {
    input_.Append(reinterpret_cast<const uint8_t*>(already_read.data()), already_read.size());
  }
}

SafeConn::~SafeConn() = default;

SafeConn::Timers& SafeConn::Timer() {
  if (!timers_) timers_ = std::make_unique<Timers>(socket_.get_executor());
  return *timers_;
}

void SafeConn::CancelRoom() {
  if (timers_) timers_->room.cancel();
}

bool SafeConn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- writing ----

ssize_t SafeConn::SendSome(const iovec* iov, int count) {
  if (options_->send) return options_->send(fd_, iov, count);
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  return ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool SafeConn::Fits(size_t size) const {
  return head_ == items_.size() || queued_bytes_ + size <= options_->max_queued_bytes;
}

void SafeConn::PushLocked(std::string payload, Kind kind, bool defer) {
  Item item;
  item.kind = kind;
  item.header_len = 0;
  if (kind != Kind::kRaw) {
    Gateway().frames_out.Inc(EncodedFrameTypeIndex(payload));
    std::array<uint8_t, 10> header;
    item.header_len = static_cast<uint8_t>(websocket::EncodeHeader(header, websocket::Opcode::kText, payload.size()));
    std::memcpy(item.header, header.data(), item.header_len);
  }
  item.payload = std::move(payload);
  queued_bytes_ += item.Size();
  items_.push_back(std::move(item));
  if (writing_) return;
  writing_ = true;
  last_progress_ = std::chrono::steady_clock::now();
  if (defer) {
    // The strand writes once the session yields it, with whatever else
    // was queued by then.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->OnWritable({}); });
    return;
  }
  // The queue was empty: this thread writes now.
  AfterFlushLocked(FlushLocked());
}

SafeConn::Flushed SafeConn::FlushLocked() {
  while (head_ < items_.size()) {
    iovec iov[kFramesPerWrite * 2];
    int count = 0;
    size_t offered = 0;
    size_t skip = front_written_;
    for (size_t i = head_; i < items_.size() && count + 2 <= static_cast<int>(std::size(iov)); ++i) {
      Item& item = items_[i];
      if (skip < item.header_len) {
        iov[count++] = {item.header + skip, item.header_len - skip};
        offered += item.header_len - skip;
        skip = 0;
      } else {
        skip -= item.header_len;
      }
      if (skip < item.payload.size()) {
        iov[count++] = {item.payload.data() + skip, item.payload.size() - skip};
        offered += item.payload.size() - skip;
      }
      skip = 0;
    }
    const ssize_t n = SendSome(iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Flushed::kBlocked;
      return Flushed::kFailed;
    }
    last_progress_ = std::chrono::steady_clock::now();
    // Whole items leave the queue; a partly written one stays in front.
    size_t left = static_cast<size_t>(n) + front_written_;
    while (head_ < items_.size() && left >= items_[head_].Size()) {
      left -= items_[head_].Size();
      queued_bytes_ -= items_[head_].Size();
      std::string().swap(items_[head_].payload);
      ++head_;
    }
    front_written_ = left;
    // A queue that never runs dry must not keep the slots of what it wrote.
    if (head_ >= kFramesPerWrite && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    // A short write means the socket's buffer is full.
    if (static_cast<size_t>(n) < offered) return Flushed::kBlocked;
  }
  // Drained: the queue's memory goes with it.
  std::vector<Item>().swap(items_);
  head_ = 0;
  front_written_ = 0;
  return Flushed::kAll;
}

void SafeConn::AfterFlushLocked(Flushed result) {
  switch (result) {
    case Flushed::kAll:
      writing_ = false;
      return;
    case Flushed::kBlocked:
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->WaitWritable(); });
      return;
    case Flushed::kFailed:
      // Not written: the items stay in line for the hand-back.
      closed_ = true;
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->CloseNow();
        self->DrainClosed();
      });
      return;
  }
}

void SafeConn::WaitWritable() {
  if (Closed()) {
    // The socket is gone (or going): what is queued goes back.
    DrainClosed();
    return;
  }
  ArmWatchdog();
  socket_.async_wait(tcp::socket::wait_write,
                     [self = shared_from_this()](const boost::system::error_code& ec) { self->OnWritable(ec); });
}

void SafeConn::OnWritable(const boost::system::error_code& ec) {
  Flushed result = Flushed::kFailed;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && !ec) {
      result = FlushLocked();
      if (result == Flushed::kAll) writing_ = false;
      if (result == Flushed::kFailed) closed_ = true;
    } else {
      closed_ = true;
    }
  }
  CancelRoom();
  switch (result) {
    case Flushed::kAll:
      return;
    case Flushed::kBlocked:
      WaitWritable();
      return;
    case Flushed::kFailed:
      CloseNow();
      DrainClosed();
      return;
  }
}

void SafeConn::DrainClosed() {
  std::vector<Item> dropped;
  size_t head;
  {
    std::lock_guard lock(mu_);
    dropped.swap(items_);
    head = head_;
    head_ = 0;
    front_written_ = 0;
    queued_bytes_ = 0;
    writing_ = false;
  }
  CancelRoom();
  std::vector<router::UnsentEnvelope> unsent;
  for (size_t i = head; i < dropped.size(); ++i) {
    Item& item = dropped[i];
    if (item.kind != Kind::kEnvelope && item.kind != Kind::kRequestEnvelope) continue;
    unsent.push_back({std::move(item.payload), item.kind == Kind::kRequestEnvelope});
  }
  if (!unsent.empty() && options_->on_unsent) options_->on_unsent(std::move(unsent), owner_);
}

Status SafeConn::Queue(std::string payload, Kind kind) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || closing_) return kErrConnClosed;
    if (Fits(payload.size())) {
      PushLocked(std::move(payload), kind);
      return Ok();
    }
  }
  Close();
  return kErrWriteQueueFull;
}

Status SafeConn::WriteMessage(std::string message) { return Queue(std::move(message), Kind::kPlain); }

Status SafeConn::WriteRaw(std::string bytes) { return Queue(std::move(bytes), Kind::kRaw); }

Status SafeConn::WriteEnvelope(std::string frame, const protocol::Envelope& env, bool is_request) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || closing_) return kErrConnClosed;
    if (Fits(frame.size())) {
      // The sender is noted before the frame can reach the client, so that
      // an acknowledgement racing the write still finds it.
      if (routed_.size() == kSendersRemembered) routed_.erase(routed_.begin());
      routed_.push_back(Routed{Sha256Sum16(env.id), env.from});
      PushLocked(std::move(frame), is_request ? Kind::kRequestEnvelope : Kind::kEnvelope);
      return Ok();
    }
  }
  Close();
  return kErrWriteQueueFull;
}

std::optional<std::string> SafeConn::TakeSender(std::string_view envelope_id) {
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

asio::awaitable<bool> SafeConn::Send(std::string message) {
  const bool queued = co_await QueueWhenRoom(std::move(message), Kind::kPlain);
  co_return queued;
}

asio::awaitable<bool> SafeConn::QueueWhenRoom(std::string payload, Kind kind) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || closing_) co_return false;
      if (Fits(payload.size())) {
        // A client that sent more than this request (a pipelining one) gets
        // its replies in one write once the session has gone through what
        // arrived, or yields while doing so.
        PushLocked(std::move(payload), kind, input_pos_ < input_.size());
        co_return true;
      }
    }
    auto& room = Timer().room;
    room.expires_at(asio::steady_timer::time_point::max());
    co_await room.async_wait(kTuple);
  }
}

asio::awaitable<void> SafeConn::Flush(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || !writing_) co_return;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    auto& room = Timer().room;
    room.expires_at(deadline);
    co_await room.async_wait(kTuple);
  }
}

void SafeConn::ArmWatchdog() {
  Timers& t = Timer();
  if (t.watchdog_armed) return;
  t.watchdog_armed = true;
  t.watchdog.expires_after(options_->write_stall);
  t.watchdog.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->OnWatchdog(ec); });
}

void SafeConn::OnWatchdog(const boost::system::error_code& ec) {
  Timers& t = Timer();
  t.watchdog_armed = false;
  if (ec) return;
  std::chrono::steady_clock::time_point last;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !writing_) return;
    last = last_progress_;
  }
  if (std::chrono::steady_clock::now() - last >= options_->write_stall) {
    Close();
    return;
  }
  t.watchdog_armed = true;
  t.watchdog.expires_at(last + options_->write_stall);
  t.watchdog.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->OnWatchdog(ec); });
}

void SafeConn::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
}

void SafeConn::CloseNow() {
  // Under the lock: a writer on another thread never uses the descriptor
  // once it is closed (and perhaps reused). Data the socket already took
  // still reaches the client. Closing ends a wait for room, whose
  // completion hands the queue back.
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  if (timers_) {
    timers_->room.cancel();
    timers_->watchdog.cancel();
  }
}

// ---- reading ----

ssize_t SafeConn::ReadSome(uint64_t frame_size) {
  if (!socket_.is_open()) return -1;
  for (;;) {
    ssize_t n;
    if (frame_size > input_.size() + kScratchSize) {
      // A large frame is read straight into its place.
      input_.Reserve(static_cast<size_t>(frame_size));
      n = ::recv(fd_, input_.End(), input_.Room(), MSG_DONTWAIT);
      if (n > 0) input_.Grew(static_cast<size_t>(n));
    } else {
      uint8_t* scratch = Scratch();
      n = ::recv(fd_, scratch, kScratchSize, MSG_DONTWAIT);
      if (n > 0) input_.Append(scratch, static_cast<size_t>(n));
    }
    if (n > 0) return n;
    if (n == 0) return -1;  // the client closed its side
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

SafeConn::ReadStep SafeConn::TryRead() {
  // The message handed out last time is done with. Consumed bytes are
  // dropped only before the next read, so a read that brought many frames
  // is not moved once per frame.
  if (input_pos_ == input_.size()) {
    input_.Consume(input_pos_);
    input_pos_ = 0;
    parser_.ReleaseMemory();
  }
  ReadStep step;
  while (!read_done_) {
    uint64_t frame_size = 0;
    if (input_pos_ < input_.size()) {
      Event ev = parser_.Next(input_.data(), input_.size(), input_pos_);
      if (ev.kind == Event::Kind::kMessage) {
        step.kind = ReadStep::Kind::kMessage;
        step.message = ev.data;
        return step;
      }
      if (ev.kind == Event::Kind::kPong) continue;
      if (ev.kind != Event::Kind::kNeedMore) {
        step.kind = ReadStep::Kind::kControl;
        step.control = ev;
        return step;
      }
      frame_size = ev.frame_size;
    }
    input_.Consume(input_pos_);
    input_pos_ = 0;
    const ssize_t n = ReadSome(frame_size);
    if (n > 0) continue;
    if (n < 0) break;
    step.kind = ReadStep::Kind::kWait;
    return step;
  }
  read_done_ = true;
  step.kind = ReadStep::Kind::kOver;
  return step;
}

asio::awaitable<std::optional<std::string_view>> SafeConn::ReadMessage() {
  for (;;) {
    const ReadStep step = TryRead();
    switch (step.kind) {
      case ReadStep::Kind::kMessage:
        co_return step.message;
      case ReadStep::Kind::kWait: {
        auto [ec] = co_await WaitReadable();
        if (ec) read_done_ = true;
        break;
      }
      case ReadStep::Kind::kControl:
        (void)co_await OnControl(step.control);
        break;
      case ReadStep::Kind::kOver:
        co_return std::nullopt;
    }
  }
}

asio::awaitable<std::tuple<boost::system::error_code>> SafeConn::WaitReadable() {
  return socket_.async_wait(tcp::socket::wait_read, kTuple);
}

asio::awaitable<bool> SafeConn::OnControl(websocket::Event ev) {
  if (ev.kind == Event::Kind::kPing) {
    // A client that pings without reading the pongs waits here, like any
    // writer whose queue is full.
    std::string pong = websocket::EncodeFrame(websocket::Opcode::kPong, ev.data);
    const bool queued = co_await QueueWhenRoom(std::move(pong), Kind::kRaw);
    if (!queued) read_done_ = true;
    co_return queued;
  }
  // A close is echoed with the client's code; a refusal carries ours. Either
  // ends reading.
  read_done_ = true;
  std::string reply = websocket::CloseFrame(ev.code);
  co_await CloseHandshake(std::move(reply));
  co_return false;
}

asio::awaitable<void> SafeConn::CloseHandshake(std::string close_frame) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || closing_) co_return;
    closing_ = true;
    PushLocked(std::move(close_frame), Kind::kRaw);
  }
  co_await Flush(kCloseLinger);
  if (Closed()) co_return;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  // Read and drop what the client still sends until it closes its side or
  // the linger ends; then close.
  asio::steady_timer linger(socket_.get_executor());
  linger.expires_after(kCloseLinger);
  linger.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->Close();
  });
  for (;;) {
    if (!socket_.is_open()) break;
    const ssize_t n = ::recv(fd_, Scratch(), kScratchSize, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    if (wec) break;
  }
  linger.cancel();
  CloseNow();
}

}  // namespace kestrune::wsapi
