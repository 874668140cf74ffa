#include "lib/p2p/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace kestrune::p2p {
namespace {

using tcp = asio::ip::tcp;

// Buffers a connection keeps between writes; a larger one (after a burst)
// is released instead of kept.
constexpr size_t kKeepBuffer = 2 * Connection::kWriterLimit;
// Time a closing connection gets to flush its go-away.
constexpr auto kCloseGrace = std::chrono::seconds(2);

Multiaddr EndpointAddr(const tcp::socket& s, bool remote) {
  boost::system::error_code ec;
  const auto ep = remote ? s.remote_endpoint(ec) : s.local_endpoint(ec);
  if (ec) return {};
  auto m = Multiaddr::FromTcp(ep.address().to_string(), ep.port());
  return m ? *m : Multiaddr();
}

}  // namespace

bool StreamBudget::TryAcquire() {
  size_t n = count_.load(std::memory_order_relaxed);
  do {
    if (n >= max_) return false;
  } while (!count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

// ---------------------------------------------------------------------------
// StreamImpl

StreamImpl::StreamImpl(std::shared_ptr<Connection> conn, uint32_t id)
    : conn_(std::move(conn)), id_(id), read_wake_(conn_->strand_), write_wake_(conn_->strand_) {}

StreamImpl::~StreamImpl() {
  Connection& c = *conn_;
  c.budget_.Release();
  if (c.owner_.Stopping()) return;  // the io_context is going away
  asio::post(c.strand_, [conn = conn_, id = id_] { conn->ReleaseStream(id); });
}

void StreamImpl::SetNegotiated(std::string protocol, Bytes prefix) {
  protocol_ = std::move(protocol);
  prefix_ = std::move(prefix);
}

void StreamImpl::SetReadDeadline(int64_t ns) {
  read_deadline_ = ns;
  asio::post(conn_->strand_, [s = shared_from_this()] { s->read_wake_.cancel(); });
}

void StreamImpl::SetWriteDeadline(int64_t ns) {
  write_deadline_ = ns;
  asio::post(conn_->strand_, [s = shared_from_this()] { s->write_wake_.cancel(); });
}

// ---------------------------------------------------------------------------
// Connection: life cycle

Connection::Connection(ConnectionOwner& owner, StreamBudget& budget, const ConnectionConfig& config, Strand strand,
                       tcp::socket socket, Upgraded upgraded, bool initiator)
    : owner_(owner),
      budget_(budget),
      config_(config),
      strand_(std::move(strand)),
      initiator_(initiator),
      remote_(std::move(upgraded.remote)),
      remote_key_(std::move(upgraded.remote_key)),
      remote_addr_(EndpointAddr(socket, true)),
      socket_(std::move(socket)),
      transport_(std::move(upgraded.transport)),
      session_(initiator, yamux::SessionConfig{.max_streams = config.max_streams,
                                               .max_send_frame = noise::kMaxPlaintext - yamux::kHeaderSize}),
      early_data_(std::move(upgraded.early_data)),
      keepalive_(strand_),
      close_timer_(strand_),
      read_resume_(strand_) {}

Connection::~Connection() = default;

void Connection::Spawn(Task<void> task, const char* what) {
  // A loop that throws must not leave a half-alive connection behind.
  asio::co_spawn(strand_, std::move(task),
                 LogFailure{what, [self = shared_from_this()] { self->CloseNow(Error::Msg("internal error"), false); }});
}

void Connection::Start() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->started_ || self->closed_) return;
    self->started_ = true;
    // Flush writes straight to the socket from here on; it must never block.
    boost::system::error_code ec;
    self->socket_.non_blocking(true, ec);
    if (ec) {
      self->CloseNow(Error::Msg("socket: " + ec.message()), false);
      return;
    }
    self->Spawn(self->ReadLoop(), "connection read loop");
    self->Spawn(self->KeepAlive(), "connection keep-alive");
    if (!self->early_data_.empty()) {
      const Bytes early = std::exchange(self->early_data_, {});
      if (auto st = self->session_.Feed(early); !st) {
        self->HandleEvents();
        self->CloseNow(st.error(), true);  // the session queued a go-away
        return;
      }
      self->HandleEvents();
    }
    // The first round trip, for receive windows to grow by; keep-alive pings
    // measure it again later. Answered like any keep-alive ping.
    self->ping_outstanding_ = true;
    self->session_.Ping(++self->ping_seq_);
    self->Flush();
  });
}

void Connection::Close(Error why, bool graceful) {
  asio::dispatch(strand_, [self = shared_from_this(), why = std::move(why), graceful] { self->CloseNow(why, graceful); });
}

void Connection::CloseNow(const Error& why, bool graceful) {
  if (closed_) return;
  closed_ = true;
  usable_ = false;
  if (graceful) {
    session_.GoAway(yamux::GoAwayCode::kNormal);
    (void)EncryptSessionOutput();
  }
  for (auto& [id, w] : streams_) {
    if (auto s = w.lock()) {
      s->read_wake_.cancel();
      s->write_wake_.cancel();
    }
  }
  keepalive_.cancel();
  read_resume_.cancel();
  owner_.OnConnectionClosed(shared_from_this());
  if (OutputPending() && !writing_) StartWriteLoop();
  if (writing_) {
    // Give the go-away a moment to leave, then close whatever state it is in.
    close_timer_.expires_after(kCloseGrace);
    close_timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  } else {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
}

// ---------------------------------------------------------------------------
// Connection: the socket

uint8_t* Connection::WireSpace(size_t n) {
  const size_t at = wire_out_.size();
  if (at + n > wire_out_.capacity()) wire_out_.reserve(std::max(at + n, 2 * wire_out_.capacity()));
  wire_out_.resize(at + n);
  return wire_out_.data() + at;
}

Status Connection::EncryptSessionOutput() {
  session_.TakeOutputInto(plain_out_);
  if (plain_out_.empty()) return Ok();
  const size_t at = wire_out_.size();
  auto st = transport_.EncryptTo(plain_out_, WireSpace(noise::Transport::EncryptedSize(plain_out_.size())));
  if (!st) wire_out_.resize(at);  // nothing half-made goes out
  return st;
}

void Connection::Flush(bool retry) {
  if (auto st = EncryptSessionOutput(); !st) {
    CloseNow(st.error(), false);
    return;
  }
  // Write at once when the socket takes it: no coroutine to start and no hop
  // through the scheduler for the common case of a socket with room. Once
  // the socket refused, the write loop goes on when it has room, unless the
  // caller has queued enough to be worth another try.
  if (!started_ || (blocked_ && !retry) || !OutputPending()) return;
  if (!WriteNow()) return;
  OutputDrained();
  if (OutputPending() && !writing_) StartWriteLoop();
}

bool Connection::WriteNow() {
  for (;;) {
    if (sent_ == wire_sending_.size()) {
      if (wire_out_.empty()) return true;
      // Swap rather than move: both buffers keep their capacity, so a busy
      // connection stops allocating (and page-faulting) per write.
      wire_sending_.clear();
      if (wire_sending_.capacity() > kKeepBuffer) WireBytes().swap(wire_sending_);
      std::swap(wire_sending_, wire_out_);
      sent_ = 0;
    }
    boost::system::error_code ec;
    const size_t n = socket_.write_some(asio::buffer(wire_sending_.data() + sent_, wire_sending_.size() - sent_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      blocked_ = true;
      return true;
    }
    if (ec) {
      wire_out_.clear();
      wire_sending_.clear();
      sent_ = 0;
      CloseNow(Error::Msg("write: " + ec.message()), false);
      return false;
    }
    blocked_ = false;
    sent_ += n;
  }
}

void Connection::StartWriteLoop() {
  writing_ = true;
  Spawn(WriteLoop(), "connection write loop");
}

void Connection::OutputDrained() {
  if (wire_out_.size() < kWriterLimit) {
    for (auto& w : std::exchange(drain_waiters_, {}))
      if (auto s = w.lock()) s->write_wake_.cancel();
  }
  if (read_paused_ && wire_out_.size() < kReadPauseAbove) read_resume_.cancel();
}

Task<void> Connection::WriteLoop() {
  auto self = shared_from_this();
  while (OutputPending()) {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kUse);
    if (ec) {
      wire_out_.clear();
      wire_sending_.clear();
      sent_ = 0;
      CloseNow(Error::Msg("write: " + ec.message()), false);
      break;
    }
    blocked_ = false;
    if (!WriteNow()) break;
    OutputDrained();
  }
  writing_ = false;
  if (closed_) {
    // The go-away is out (or never will be): the grace timer has nothing
    // left to wait for, and would hold up the host's shutdown.
    boost::system::error_code ignored;
    socket_.close(ignored);
    close_timer_.cancel();
  }
}

Task<void> Connection::ReadLoop() {
  auto self = shared_from_this();
  for (;;) {
    // A peer that does not read what we owe it gets nothing more read from
    // it: what it sends next would only pile more replies onto the output.
    while (!closed_ && wire_out_.size() >= kReadPauseAbove) {
      read_paused_ = true;
      read_resume_.expires_at(TimePoint::max());
      (void)co_await read_resume_.async_wait(kUse);
    }
    read_paused_ = false;
    if (closed_) co_return;
    // Ciphertext lands in the transport's buffer and is decrypted there;
    // the session copies each frame's data once, into the frame.
    const std::span<uint8_t> space = transport_.ReadSpace();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kUse);
    if (closed_) co_return;
    if (ec) {
      CloseNow(Error(kErrConnClosed), false);
      co_return;
    }
    transport_.Commit(n);
    for (;;) {
      auto plain = transport_.DecryptNext();
      if (!plain) {
        CloseNow(plain.error(), false);
        co_return;
      }
      if (!*plain) break;
      if (auto st = session_.Feed(**plain); !st) {
        HandleEvents();
        CloseNow(st.error(), true);  // the session queued a go-away (protocol error)
        co_return;
      }
    }
    HandleEvents();
    Flush();
  }
}

Task<void> Connection::KeepAlive() {
  auto self = shared_from_this();
  for (;;) {
    keepalive_.expires_after(config_.keepalive_interval);
    (void)co_await keepalive_.async_wait(kUse);
    if (closed_) co_return;
    if (ping_outstanding_) {
      // No answer for a whole interval after the previous ping.
      CloseNow(Error::Msg("keep-alive: no pong"), false);
      co_return;
    }
    ping_outstanding_ = true;
    session_.Ping(++ping_seq_);
    Flush();
  }
}

// ---------------------------------------------------------------------------
// Connection: streams

void Connection::HandleEvents() {
  for (const auto& e : session_.TakeEvents()) {
    switch (e.type) {
      case yamux::EventType::kInbound: {
        auto s = closed_ ? nullptr : AddStream(e.stream_id);
        if (!s) {
          session_.Reset(e.stream_id);
          break;
        }
        owner_.OnInboundStream(std::move(s));
        break;
      }
      case yamux::EventType::kAcked:
      case yamux::EventType::kReadable:
      case yamux::EventType::kReset: Wake(e.stream_id, true, true); break;
      case yamux::EventType::kWritable: Wake(e.stream_id, false, true); break;
      case yamux::EventType::kPong: ping_outstanding_ = false; break;
      case yamux::EventType::kGoAway:
        going_away_ = true;
        usable_ = false;
        if (session_.StreamCount() == 0) CloseNow(Error::Msg("remote went away"), true);
        break;
    }
  }
}

std::shared_ptr<StreamImpl> Connection::AddStream(uint32_t id) {
  if (!budget_.TryAcquire()) return nullptr;
  auto s = std::make_shared<StreamImpl>(shared_from_this(), id);
  streams_[id] = s;
  return s;
}

void Connection::Wake(uint32_t id, bool read, bool write) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (auto s = it->second.lock()) {
    if (read) s->read_wake_.cancel();
    if (write) s->write_wake_.cancel();
  }
}

void Connection::ReleaseStream(uint32_t id) {
  streams_.erase(id);
  session_.Release(id);
  Flush();
  if (going_away_ && session_.StreamCount() == 0) CloseNow(Error::Msg("remote went away"), true);
}

Result<std::shared_ptr<StreamImpl>> Connection::OpenStream() {
  if (closed_) return Error(kErrConnClosed);
  auto id = session_.Open();
  if (!id) return id.error();
  auto s = AddStream(*id);
  if (!s) {
    session_.Reset(*id);
    return Error(kErrResourceLimit).Wrap("streams");
  }
  Flush();
  return s;
}

Task<Result<Bytes>> Connection::Read(StreamImpl& s, size_t max) {
  for (;;) {
    if (!s.prefix_.empty()) {
      const size_t n = std::min(max, s.prefix_.size());
      Bytes out(s.prefix_.begin(), s.prefix_.begin() + static_cast<std::ptrdiff_t>(n));
      s.prefix_.erase(s.prefix_.begin(), s.prefix_.begin() + static_cast<std::ptrdiff_t>(n));
      co_return out;
    }
    if (s.reset_local_) co_return Error(kErrStreamReset);
    if (session_.Readable(s.id_) > 0) {
      Bytes out;
      session_.ReadChunk(s.id_, out, max);
      Flush();  // a window update may be due
      co_return out;
    }
    if (closed_) co_return Error(kErrConnClosed);
    if (session_.IsReset(s.id_)) co_return Error(kErrStreamReset);
    if (session_.RemoteClosed(s.id_)) co_return Bytes{};
    const int64_t deadline = s.read_deadline_.load();
    if (deadline != kNoDeadline && SteadyClock::now() >= FromNs(deadline)) co_return Error(kErrTimeout);
    s.read_wake_.expires_at(WakeAt(deadline));
    co_await s.read_wake_.async_wait(kUse);
  }
}

Task<Status> Connection::Write(StreamImpl& s, ByteView data) {
  while (!data.empty()) {
    if (s.reset_local_) co_return Error(kErrStreamReset);
    if (closed_) co_return Error(kErrConnClosed);
    if (session_.IsReset(s.id_)) co_return Error(kErrStreamReset);
    const int64_t deadline = s.write_deadline_.load();
    if (deadline != kNoDeadline && SteadyClock::now() >= FromNs(deadline)) co_return Error(kErrTimeout);
    if (wire_out_.size() < kWriterLimit) {
      // Each data frame travels in a Noise frame of its own, encrypted
      // straight from `data`; what the session queued before it goes first.
      size_t queued = 0;
      while (!data.empty() && queued < kWriteChunk) {
        auto h = session_.StartDataFrame(s.id_, std::min(data.size(), kWriteChunk - queued));
        if (!h) co_return h.error();
        if (h->length == 0) break;
        uint8_t head[yamux::kHeaderSize];
        yamux::EncodeHeader(*h, head);
        const ByteView body = data.first(h->length);
        Status st = EncryptSessionOutput();
        if (st) {
          const size_t at = wire_out_.size();
          uint8_t* to = WireSpace(2 + sizeof head + body.size() + noise::kTagSize);
          st = transport_.EncryptFrameTo(ByteView(head, sizeof head), body, to);
          if (!st) wire_out_.resize(at);
        }
        if (!st) {
          CloseNow(st.error(), false);
          co_return st.error();
        }
        data = data.subspan(h->length);
        queued += h->length;
      }
      Flush(/*retry=*/true);
      if (data.empty()) break;
      if (queued > 0) continue;  // more may fit at once
      // The peer's window is closed: a window update wakes us.
    } else {
      drain_waiters_.push_back(s.weak_from_this());
    }
    s.write_wake_.expires_at(WakeAt(deadline));
    co_await s.write_wake_.async_wait(kUse);
  }
  co_return Ok();
}

Status Connection::CloseWrite(StreamImpl& s) {
  if (closed_) return Error(kErrConnClosed);
  if (s.reset_local_ || session_.IsReset(s.id_)) return Error(kErrStreamReset);
  session_.CloseWrite(s.id_);
  Flush();
  return Ok();
}

void Connection::Reset(StreamImpl& s) {
  if (s.reset_local_) return;
  s.reset_local_ = true;
  session_.Reset(s.id_);
  Flush();
  s.read_wake_.cancel();
  s.write_wake_.cancel();
}

}  // namespace kestrune::p2p
