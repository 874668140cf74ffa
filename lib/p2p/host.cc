#include "lib/p2p/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sodium.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "lib/log/log.h"
#include "lib/p2p/identify.h"
#include "lib/p2p/multiformats.h"
#include "lib/p2p/multistream.h"
#include "lib/p2p/noise.h"
#include "lib/p2p/ping.h"
#include "lib/p2p/yamux.h"

namespace kestrune::p2p {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using SteadyClock = std::chrono::steady_clock;
namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Bytes queued for the socket beyond which stream writers wait.
constexpr size_t kMaxConnBuffer = 4 * 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// One socket read takes up to this much ciphertext (several Noise frames).
constexpr size_t kSocketRead = 256 * 1024;
// Buffers a connection keeps between writes; a larger one (after a burst)
// is released instead of kept.
constexpr size_t kKeepBuffer = 2 * kMaxConnBuffer;
// Time a closing connection gets to flush its go-away.
constexpr auto kCloseGrace = std::chrono::seconds(2);

int64_t ToNs(SteadyClock::time_point t) { return t.time_since_epoch().count(); }
SteadyClock::time_point FromNs(int64_t ns) { return SteadyClock::time_point(SteadyClock::duration(ns)); }
constexpr int64_t kNoDeadline = INT64_MAX;

Multiaddr EndpointAddr(const tcp::endpoint& ep) {
  auto m = Multiaddr::FromTcp(ep.address().to_string(), ep.port());
  return m ? *m : Multiaddr();
}

}  // namespace

struct Conn;

struct StreamImpl {
  StreamImpl(std::shared_ptr<Conn> c, uint32_t stream_id);
  ~StreamImpl();
  std::shared_ptr<Conn> conn;
  uint32_t id;
  std::string protocol;
  Bytes prefix;  // bytes that arrived with the negotiation and belong to the protocol
  asio::steady_timer read_wake;
  asio::steady_timer write_wake;
  std::atomic<int64_t> read_deadline{kNoDeadline};
  std::atomic<int64_t> write_deadline{kNoDeadline};
  bool reset_local = false;
};

struct PendingDial {
  explicit PendingDial(Strand& s) : done_wake(s) {}
  asio::steady_timer done_wake;
  bool done = false;
  Result<std::shared_ptr<Conn>> result = Error(kErrTimeout);
};

struct Host::Impl {
  explicit Impl(HostConfig cfg)
      : ioc_owner(std::make_unique<asio::io_context>()),
        ioc(*ioc_owner),
        config(std::move(cfg)),
        id(PeerId::FromPublicKey(config.identity.GetPublic().value())),
        noise_static(noise::X25519Keypair::Generate()),
        host_strand_owner(asio::make_strand(ioc)),
        host_strand(*host_strand_owner) {}

  // Tears down in an order Asio accepts: objects that hold executors first,
  // then the io_context (which destroys parked coroutine frames while the
  // rest of this object is still alive), strands before their service.
  ~Impl() {
    stopping = true;
    acceptors.clear();
    {
      std::lock_guard lock(mu);
      conns.clear();
    }
    pending_dials.clear();
    host_strand_owner.reset();
    ioc_owner.reset();
  }

  std::unique_ptr<asio::io_context> ioc_owner;
  asio::io_context& ioc;
  HostConfig config;
  PeerId id;
  noise::X25519Keypair noise_static;
  std::optional<Strand> host_strand_owner;
  Strand& host_strand;
  std::atomic<bool> stopping{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // host strand after start
  std::vector<Multiaddr> bound;
  PeerStore peerstore;

  mutable std::mutex mu;  // guards the maps below; never held across co_await
  std::map<std::string, StreamHandler> handlers;
  std::map<PeerId, std::vector<std::shared_ptr<Conn>>> conns;
  size_t conn_count = 0;
  bool closed = false;
  std::atomic<size_t> stream_count{0};
  std::map<PeerId, std::shared_ptr<PendingDial>> pending_dials;  // host strand only

  static bool Supported(void* ctx, std::string_view protocol) {
    auto* self = static_cast<Impl*>(ctx);
    std::lock_guard lock(self->mu);
    return self->handlers.count(std::string(protocol)) > 0;
  }
  StreamHandler HandlerFor(const std::string& protocol) {
    std::lock_guard lock(mu);
    auto it = handlers.find(protocol);
    return it == handlers.end() ? StreamHandler() : it->second;
  }
  std::shared_ptr<Conn> BestConn(const PeerId& peer);
  Status AddConn(const std::shared_ptr<Conn>& c);
  void OnConnClosed(const std::shared_ptr<Conn>& c);

  Task<void> AcceptLoop(tcp::acceptor& acceptor);
  Task<void> HandleInboundConn(tcp::socket socket);
  Task<Result<std::shared_ptr<Conn>>> DialDedup(PeerId peer, SteadyClock::time_point deadline);
  Task<Result<std::shared_ptr<Conn>>> DialPeer(PeerId peer, SteadyClock::time_point deadline);
  Task<Result<std::shared_ptr<Conn>>> GetOrDial(PeerId peer, SteadyClock::time_point deadline);
  Task<void> RunIdentify(std::shared_ptr<Conn> c);
  identify::Message OurIdentify(const Conn& c);
  std::vector<Multiaddr> Addrs() const;
  void PushIdentify();
};

// One upgraded connection. Every member is touched only on `strand`.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Host::Impl* h, bool init)
      : host(h), strand(asio::make_strand(h->ioc)), socket(strand), initiator(init), keepalive(strand),
        close_timer(strand) {}

  Host::Impl* host;
  Strand strand;
  tcp::socket socket;
  bool initiator;
  PeerId remote;
  std::optional<PublicKey> remote_key;
  Multiaddr remote_addr;
  Multiaddr local_addr;
  noise::Transport transport;
  std::unique_ptr<yamux::Session> session;
  Bytes plain_leftover;  // plaintext that followed muxer selection
  std::map<uint32_t, std::weak_ptr<StreamImpl>> streams;
  std::vector<std::weak_ptr<StreamImpl>> drain_waiters;
  Bytes wire_out;     // ciphertext waiting for the write loop
  Bytes wire_sending; // ciphertext the write loop is writing; keeps its capacity
  Bytes plain_out;    // yamux output between session and cipher; keeps its capacity
  Bytes plain_in;     // decrypted input; keeps its capacity
  bool writing = false;
  bool closed = false;
  bool going_away = false;
  bool registered = false;
  asio::steady_timer keepalive;
  asio::steady_timer close_timer;
  bool ping_outstanding = false;
  uint32_t ping_seq = 0;

  // --- upgrade helpers (raw socket, before the session exists) ---
  Task<Status> WriteRaw(Bytes data) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), kUse);
    if (ec) co_return Error::Msg("write: " + ec.message());
    co_return Ok();
  }
  Task<Result<Bytes>> ReadRaw() {
    Bytes buf(kReadChunk);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUse);
    if (ec) co_return Error::Msg("read: " + ec.message());
    buf.resize(n);
    co_return buf;
  }
  Task<Status> WriteSecure(ByteView plain) {
    Bytes wire;
    if (auto st = transport.Encrypt(plain, wire); !st) co_return st;
    co_return co_await WriteRaw(std::move(wire));
  }
  Task<Status> Send(Bytes b, bool secure) {
    if (secure) co_return co_await WriteSecure(b);
    co_return co_await WriteRaw(std::move(b));
  }
  Task<Result<Bytes>> ReadSecure() {
    for (;;) {
      auto raw = co_await ReadRaw();
      if (!raw) co_return raw.error();
      Bytes plain;
      if (auto st = transport.Decrypt(*raw, plain); !st) co_return st.error();
      if (!plain.empty()) co_return plain;
    }
  }

  // Negotiates one protocol over the raw or secured byte stream.
  Task<Result<Bytes>> Negotiate(bool dialer, std::string_view protocol, Bytes pending, bool secure);
  Task<Status> Upgrade(std::optional<PeerId> expected);

  void Start();
  void Flush();
  Task<void> WriteLoop();
  Task<void> ReadLoop();
  Task<void> KeepAlive();
  void HandleEvents();
  void Wake(uint32_t id, bool read, bool write);
  void Close(const Error& why, bool graceful);
  void ReleaseStream(uint32_t id);
  Result<std::shared_ptr<StreamImpl>> OpenStream();
};

StreamImpl::StreamImpl(std::shared_ptr<Conn> c, uint32_t stream_id)
    : conn(std::move(c)), id(stream_id), read_wake(conn->strand), write_wake(conn->strand) {
  conn->host->stream_count.fetch_add(1);
}

StreamImpl::~StreamImpl() {
  conn->host->stream_count.fetch_sub(1);
  if (conn->host->stopping) return;  // the io_context is going away
  asio::post(conn->strand, [c = conn, id = id] { c->ReleaseStream(id); });
}

namespace {

// Whether the calling coroutine runs on the stream's connection strand (a
// handler's own coroutine does). running_in_this_thread() is not enough: a
// coroutine on another strand may be executing nested inside this one.
Task<bool> OnConnStrand(StreamImpl& s) {
  auto ex = co_await asio::this_coro::executor;
  co_return ex == asio::any_io_executor(s.conn->strand);
}

Task<Result<Bytes>> RawRead(StreamImpl& s, size_t max) {
  Conn& c = *s.conn;
  for (;;) {
    if (!s.prefix.empty()) {
      const size_t n = std::min(max, s.prefix.size());
      Bytes out(s.prefix.begin(), s.prefix.begin() + static_cast<std::ptrdiff_t>(n));
      s.prefix.erase(s.prefix.begin(), s.prefix.begin() + static_cast<std::ptrdiff_t>(n));
      co_return out;
    }
    if (s.reset_local) co_return Error(kErrStreamReset);
    if (c.session->Readable(s.id) > 0) {
      Bytes out;
      c.session->ReadChunk(s.id, out, max);
      c.Flush();
      co_return out;
    }
    if (c.closed) co_return Error(kErrConnClosed);
    if (c.session->IsReset(s.id)) co_return Error(kErrStreamReset);
    if (c.session->RemoteClosed(s.id)) co_return Bytes{};
    const int64_t deadline = s.read_deadline.load();
    if (deadline != kNoDeadline && SteadyClock::now() >= FromNs(deadline)) co_return Error(kErrTimeout);
    s.read_wake.expires_at(deadline == kNoDeadline ? SteadyClock::time_point::max() : FromNs(deadline));
    co_await s.read_wake.async_wait(kUse);
  }
}

Task<Status> RawWrite(StreamImpl& s, ByteView data) {
  Conn& c = *s.conn;
  while (!data.empty()) {
    if (s.reset_local) co_return Error(kErrStreamReset);
    if (c.closed) co_return Error(kErrConnClosed);
    if (c.session->IsReset(s.id)) co_return Error(kErrStreamReset);
    const int64_t deadline = s.write_deadline.load();
    if (deadline != kNoDeadline && SteadyClock::now() >= FromNs(deadline)) co_return Error(kErrTimeout);
    size_t n = 0;
    if (c.wire_out.size() < kMaxConnBuffer) {
      auto w = c.session->Write(s.id, data);
      if (!w) co_return w.error();
      n = *w;
      data = data.subspan(n);
      c.Flush();
      if (data.empty()) break;
    } else {
      c.drain_waiters.push_back(s.conn->streams[s.id]);
    }
    s.write_wake.expires_at(deadline == kNoDeadline ? SteadyClock::time_point::max() : FromNs(deadline));
    co_await s.write_wake.async_wait(kUse);
  }
  co_return Ok();
}

Task<Status> RawCloseWrite(std::shared_ptr<StreamImpl> s) {
  Conn& c = *s->conn;
  if (c.closed) co_return Error(kErrConnClosed);
  if (s->reset_local || c.session->IsReset(s->id)) co_return Error(kErrStreamReset);
  c.session->CloseWrite(s->id);
  c.Flush();
  co_return Ok();
}

}  // namespace

Task<void> ServeInboundStream(std::shared_ptr<StreamImpl> s, Host::Impl* h);

// ---------------------------------------------------------------------------
// Connection

void Conn::Wake(uint32_t id, bool read, bool write) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  if (auto s = it->second.lock()) {
    if (read) s->read_wake.cancel();
    if (write) s->write_wake.cancel();
  }
}

void Conn::Flush() {
  if (!session) return;
  session->TakeOutputInto(plain_out);
  if (!plain_out.empty()) {
    if (auto st = transport.Encrypt(plain_out, wire_out); !st) {
      Close(st.error(), false);
      return;
    }
  }
  if (writing || wire_out.empty()) return;
  // Write at once when the socket takes it: no coroutine to start and no
  // hop through the scheduler for the common case of a socket with room.
  // (The socket is non-blocking since the upgrade; Asio's async operations
  // still work.)
  boost::system::error_code ec;
  const size_t n = socket.write_some(asio::buffer(wire_out), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    Close(Error::Msg("write: " + ec.message()), false);
    return;
  }
  if (!ec) {
    if (n == wire_out.size()) {
      wire_out.clear();
    } else {
      wire_out.erase(wire_out.begin(), wire_out.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  if (!wire_out.empty()) {
    writing = true;
    asio::co_spawn(strand, [self = shared_from_this()]() { return self->WriteLoop(); }, asio::detached);
    return;
  }
  for (auto& w : std::exchange(drain_waiters, {}))
    if (auto s = w.lock()) s->write_wake.cancel();
}

Task<void> Conn::WriteLoop() {
  auto self = shared_from_this();
  while (!wire_out.empty()) {
    // Swap rather than move: both buffers keep their capacity, so a busy
    // connection stops allocating (and page-faulting) per write.
    wire_sending.clear();
    std::swap(wire_sending, wire_out);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(wire_sending), kUse);
    if (wire_sending.capacity() > kKeepBuffer) Bytes().swap(wire_sending);
    if (ec) {
      wire_out.clear();
      writing = false;
      Close(Error::Msg("write: " + ec.message()), false);
      co_return;
    }
    for (auto& w : std::exchange(drain_waiters, {}))
      if (auto s = w.lock()) s->write_wake.cancel();
  }
  writing = false;
  if (closed) {
    boost::system::error_code ignored;
    socket.close(ignored);
    // The go-away is out: the grace timer has nothing left to wait for (and
    // would hold up the host's shutdown).
    close_timer.cancel();
  }
}

Task<void> Conn::ReadLoop() {
  auto self = shared_from_this();
  Bytes buf(kSocketRead);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUse);
    if (closed) co_return;
    if (ec) {
      Close(Error(kErrConnClosed), false);
      co_return;
    }
    plain_in.clear();
    if (auto st = transport.Decrypt(ByteView(buf).first(n), plain_in); !st) {
      Close(st.error(), false);
      co_return;
    }
    if (plain_in.empty()) continue;
    if (auto st = session->Feed(plain_in); !st) {
      HandleEvents();
      Close(st.error(), true);  // the session queued a go-away (protocol error)
      co_return;
    }
    HandleEvents();
    Flush();
  }
}

Task<void> Conn::KeepAlive() {
  auto self = shared_from_this();
  for (;;) {
    keepalive.expires_after(host->config.keepalive_interval);
    auto [ec] = co_await keepalive.async_wait(kUse);
    if (closed) co_return;
    if (ping_outstanding) {
      // No answer for a whole interval after the previous ping.
      Close(Error::Msg("keep-alive: no pong"), false);
      co_return;
    }
    ping_outstanding = true;
    session->Ping(++ping_seq);
    Flush();
  }
}

void Conn::HandleEvents() {
  for (const auto& e : session->TakeEvents()) {
    switch (e.type) {
      case yamux::EventType::kInbound: {
        const bool over = host->stream_count.load() >= host->config.max_streams;
        if (over || closed) {
          session->Reset(e.stream_id);
          break;
        }
        auto s = std::make_shared<StreamImpl>(shared_from_this(), e.stream_id);
        streams[e.stream_id] = s;
        asio::co_spawn(strand, ServeInboundStream(s, host), asio::detached);
        break;
      }
      case yamux::EventType::kAcked:
      case yamux::EventType::kReadable:
      case yamux::EventType::kReset: Wake(e.stream_id, true, true); break;
      case yamux::EventType::kWritable: Wake(e.stream_id, false, true); break;
      case yamux::EventType::kPong: ping_outstanding = false; break;
      case yamux::EventType::kGoAway:
        going_away = true;
        if (session->StreamCount() == 0) Close(Error::Msg("remote went away"), true);
        break;
    }
  }
}

void Conn::ReleaseStream(uint32_t id) {
  streams.erase(id);
  if (!session) return;
  session->Release(id);
  Flush();
  if (going_away && session->StreamCount() == 0) Close(Error::Msg("remote went away"), true);
}

Result<std::shared_ptr<StreamImpl>> Conn::OpenStream() {
  if (closed) return Error(kErrConnClosed);
  if (host->stream_count.load() >= host->config.max_streams) return Error(kErrResourceLimit);
  auto id = session->Open();
  if (!id) return id.error();
  auto s = std::make_shared<StreamImpl>(shared_from_this(), *id);
  streams[*id] = s;
  Flush();
  return s;
}

void Conn::Close(const Error& why, bool graceful) {
  if (closed) return;
  closed = true;
  if (graceful && session) {
    session->GoAway(yamux::GoAwayCode::kNormal);
    Bytes out = session->TakeOutput();
    (void)transport.Encrypt(out, wire_out);
  }
  for (auto& [id, w] : streams) {
    if (auto s = w.lock()) {
      s->read_wake.cancel();
      s->write_wake.cancel();
    }
  }
  keepalive.cancel();
  if (registered) host->OnConnClosed(shared_from_this());
  if (!wire_out.empty() && !writing) {
    writing = true;
    asio::co_spawn(strand, [self = shared_from_this()]() { return self->WriteLoop(); }, asio::detached);
  }
  if (writing) {
    // Give the go-away a moment to leave, then close whatever state it is in.
    close_timer.expires_after(kCloseGrace);
    close_timer.async_wait([self = shared_from_this()](boost::system::error_code) {
      boost::system::error_code ignored;
      self->socket.close(ignored);
    });
  } else {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
}

void Conn::Start() {
  auto self = shared_from_this();
  asio::co_spawn(strand, [self]() { return self->ReadLoop(); }, asio::detached);
  asio::co_spawn(strand, [self]() { return self->KeepAlive(); }, asio::detached);
  if (!plain_leftover.empty()) {
    if (auto st = session->Feed(plain_leftover); !st) {
      HandleEvents();
      Close(st.error(), true);
      return;
    }
    plain_leftover.clear();
    HandleEvents();
  }
  Flush();
}

Task<Result<Bytes>> Conn::Negotiate(bool dialer, std::string_view protocol, Bytes pending, bool secure) {
  // No co_await inside ?: anywhere in this file: GCC 12 destroys the
  // temporaries of such expressions twice.
  std::optional<multistream::Dialer> d;
  std::optional<multistream::Listener> l;
  const std::string proto(protocol);
  auto only = [](void* ctx, std::string_view p) { return p == *static_cast<const std::string*>(ctx); };
  Bytes hello;
  if (dialer) {
    d.emplace(std::vector<std::string>(1, proto));
    hello = d->Start();
  } else {
    l.emplace(only, const_cast<std::string*>(&proto));
    hello = l->Start();
  }
  if (auto st = co_await Send(std::move(hello), secure); !st) co_return st.error();
  Bytes in = std::move(pending);
  for (;;) {
    if (!in.empty()) {
      Bytes reply;
      multistream::Outcome outcome;
      if (dialer) outcome = d->Feed(in, reply);
      else outcome = l->Feed(in, reply);
      if (!reply.empty()) {
        if (auto st = co_await Send(std::move(reply), secure); !st) co_return st.error();
      }
      if (outcome == multistream::Outcome::kFailed) co_return Error::Msg(dialer ? d->FailReason() : l->FailReason());
      if (outcome == multistream::Outcome::kSelected) {
        if (dialer) co_return d->TakeRemaining();
        co_return l->TakeRemaining();
      }
    }
    Result<Bytes> r = Bytes{};
    if (secure) r = co_await ReadSecure();
    else r = co_await ReadRaw();
    if (!r) co_return r.error();
    in = std::move(*r);
  }
}

Task<Status> Conn::Upgrade(std::optional<PeerId> expected) {
  // 1. multistream-select "/noise" on the raw socket.
  auto rest = co_await Negotiate(initiator, noise::kProtocolId, {}, false);
  if (!rest) co_return rest.error().Wrap("security negotiation");
  // 2. Noise XX.
  noise::Handshake hs(initiator, host->config.identity, host->noise_static, expected);
  Bytes out = hs.Start();
  if (!out.empty()) {
    if (auto st = co_await WriteRaw(std::move(out)); !st) co_return st;
  }
  Bytes in = std::move(*rest);
  for (;;) {
    Bytes reply;
    const auto state = hs.Feed(in, reply);
    if (!reply.empty()) {
      if (auto st = co_await WriteRaw(std::move(reply)); !st) co_return st;
    }
    if (state == noise::Handshake::State::kFailed) co_return hs.Failure();
    if (state == noise::Handshake::State::kDone) break;
    auto r = co_await ReadRaw();
    if (!r) co_return r.error().Wrap("noise handshake");
    in = std::move(*r);
  }
  remote = hs.RemotePeer();
  remote_key = hs.RemoteKey();
  transport = hs.TakeTransport();
  Bytes plain;
  if (auto st = transport.Decrypt(hs.TakeRemaining(), plain); !st) co_return st;
  // 3. multistream-select "/yamux/1.0.0" inside the secure channel.
  auto after = co_await Negotiate(initiator, yamux::kProtocolId, std::move(plain), true);
  if (!after) co_return after.error().Wrap("muxer negotiation");
  // Flush writes straight to the socket from here on; it must never block.
  boost::system::error_code nb_ec;
  socket.non_blocking(true, nb_ec);
  if (nb_ec) co_return Error::Msg("socket: " + nb_ec.message());
  yamux::SessionConfig sc;
  sc.max_streams = host->config.max_streams_per_connection;
  session = std::make_unique<yamux::Session>(initiator, sc);
  plain_leftover = std::move(*after);
  co_return Ok();
}

Task<void> ServeInboundStream(std::shared_ptr<StreamImpl> s, Host::Impl* h) {
  try {
    s->read_deadline = ToNs(SteadyClock::now() + h->config.negotiate_timeout);
    s->write_deadline = s->read_deadline.load();
    multistream::Listener l(&Host::Impl::Supported, h);
    Bytes hello = l.Start();
    if (!co_await RawWrite(*s, hello)) co_return;
    for (;;) {
      auto chunk = co_await RawRead(*s, kReadChunk);
      if (!chunk || chunk->empty()) co_return;
      Bytes reply;
      auto outcome = l.Feed(*chunk, reply);
      if (!reply.empty() && !co_await RawWrite(*s, reply)) co_return;
      if (outcome == multistream::Outcome::kFailed) co_return;
      if (outcome == multistream::Outcome::kSelected) break;
    }
    s->prefix = l.TakeRemaining();
    s->protocol = l.Selected();
    s->read_deadline = kNoDeadline;
    s->write_deadline = kNoDeadline;
    StreamHandler handler = h->HandlerFor(s->protocol);
    if (!handler) co_return;
    co_await handler(Stream(s));
  } catch (const std::exception& ex) {
    log::Printf("p2p: stream handler failed: {}", ex.what());
  }
}

// Opens a stream on `c` and negotiates one of `protocols` before `deadline`.
// Runs on the connection's strand.
Task<Result<Stream>> OpenNegotiated(std::shared_ptr<Conn> c, std::vector<std::string> protocols,
                                    SteadyClock::time_point deadline) {
  auto s = c->OpenStream();
  if (!s) co_return s.error();
  auto& impl = **s;
  impl.read_deadline = ToNs(deadline);
  impl.write_deadline = ToNs(deadline);
  multistream::Dialer d(protocols);
  auto fail = [&](Error e) -> Result<Stream> {
    impl.reset_local = true;
    c->session->Reset(impl.id);
    c->Flush();
    return e;
  };
  if (auto st = co_await RawWrite(impl, d.Start()); !st) co_return fail(st.error());
  for (;;) {
    auto chunk = co_await RawRead(impl, kReadChunk);
    if (!chunk) co_return fail(chunk.error());
    if (chunk->empty()) co_return fail(Error(kErrProtocolNotSupported));
    Bytes reply;
    auto o = d.Feed(*chunk, reply);
    if (!reply.empty()) {
      if (auto st = co_await RawWrite(impl, reply); !st) co_return fail(st.error());
    }
    if (o == multistream::Outcome::kFailed) {
      co_return fail(Error(kErrProtocolNotSupported).Wrap(d.FailReason()));
    }
    if (o == multistream::Outcome::kSelected) break;
  }
  impl.prefix = d.TakeRemaining();
  impl.protocol = d.Selected();
  impl.read_deadline = kNoDeadline;
  impl.write_deadline = kNoDeadline;
  co_return Stream(*s);
}

Task<void> PushIdentifyTo(std::shared_ptr<Conn> c, Host::Impl* h) {
  auto s = c->OpenStream();
  if (!s) co_return;
  auto& impl = **s;
  impl.read_deadline = ToNs(SteadyClock::now() + h->config.negotiate_timeout);
  impl.write_deadline = impl.read_deadline.load();
  multistream::Dialer d(std::vector<std::string>(1, std::string(identify::kPushProtocolId)));
  Bytes msg = d.Start();
  // The push message follows the proposal at once (the peer serves
  // the push protocol or resets the stream).
  Bytes body = identify::EncodeDelimited(h->OurIdentify(*c));
  msg.insert(msg.end(), body.begin(), body.end());
  if (!co_await RawWrite(impl, msg)) co_return;
  c->session->CloseWrite(impl.id);
  c->Flush();
  // Wait for the peer's answer so the stream is released cleanly.
  for (;;) {
    auto chunk = co_await RawRead(impl, kReadChunk);
    if (!chunk || chunk->empty()) break;
  }
}

Task<void> GuardedTask(std::function<Task<void>()> task) {
  try {
    co_await task();
  } catch (const std::exception& ex) {
    log::Printf("p2p: task failed: {}", ex.what());
  }
}

// ---------------------------------------------------------------------------
// Host internals

std::shared_ptr<Conn> Host::Impl::BestConn(const PeerId& peer) {
  std::lock_guard lock(mu);
  auto it = conns.find(peer);
  if (it == conns.end()) return nullptr;
  for (auto& c : it->second)
    if (!c->going_away) return c;  // a benign race: checked again on the strand
  return nullptr;
}

Status Host::Impl::AddConn(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lock(mu);
    if (closed) return Error(kErrHostClosed);
    if (conn_count >= config.max_connections) return Error(kErrResourceLimit).Wrap("connections");
    auto& v = conns[c->remote];
    if (v.size() >= config.max_connections_per_peer) return Error(kErrResourceLimit).Wrap("connections per peer");
    v.push_back(c);
    ++conn_count;
    c->registered = true;
  }
  peerstore.SetPublicKey(c->remote, *c->remote_key);
  if (c->initiator) peerstore.AddAddrs(c->remote, {c->remote_addr}, std::chrono::duration_cast<std::chrono::seconds>(kPermanentAddrTtl));
  asio::co_spawn(ioc, RunIdentify(c), asio::detached);
  return Ok();
}

void Host::Impl::OnConnClosed(const std::shared_ptr<Conn>& c) {
  bool last = false;
  {
    std::lock_guard lock(mu);
    auto it = conns.find(c->remote);
    if (it == conns.end()) return;
    const size_t before = it->second.size();
    std::erase(it->second, c);
    conn_count -= before - it->second.size();
    if (it->second.empty()) {
      conns.erase(it);
      last = true;
    }
  }
  if (last) peerstore.UpdateAllAddrs(c->remote, kRecentlyConnectedAddrTtl);
}

std::vector<Multiaddr> Host::Impl::Addrs() const {
  std::vector<Multiaddr> out;
  for (const auto& b : bound) {
    auto t = b.Tcp();
    if (!t || (t->host != "0.0.0.0" && t->host != "::")) {
      out.push_back(b);
      continue;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
      out.push_back(b);
      continue;
    }
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      if (t->host == "0.0.0.0" && i->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
      } else if (t->host == "::" && i->ifa_addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
      } else {
        continue;
      }
      if (auto m = Multiaddr::FromTcp(buf, t->port); m && std::find(out.begin(), out.end(), *m) == out.end()) {
        out.push_back(*m);
      }
    }
    freeifaddrs(list);
  }
  return out;
}

identify::Message Host::Impl::OurIdentify(const Conn& c) {
  identify::Message m;
  m.protocol_version = std::string(identify::kProtocolVersion);
  m.agent_version = config.agent_version;
  m.public_key = config.identity.GetPublic().value().Marshal();
  for (const auto& a : Addrs()) m.listen_addrs.push_back(a.ToBytes());
  if (!c.remote_addr.Empty()) m.observed_addr = c.remote_addr.ToBytes();
  {
    std::lock_guard lock(mu);
    for (const auto& [p, h] : handlers) m.protocols.push_back(p);
  }
  return m;
}

struct StreamAccess {
  static const std::shared_ptr<StreamImpl>& Impl(const Stream& s) { return s.impl_; }
};

namespace {

// Reads one length-delimited identify message (the sender closes after it).
Task<Result<identify::Message>> ReadIdentify(Stream& s) {
  auto all = co_await s.ReadAll(identify::kMaxMessage + 10);
  if (!all) co_return all.error();
  ByteView rest = *all;
  auto len = ConsumeUvarint(rest);
  if (!len || *len != rest.size()) co_return Error::Msg("identify: bad length prefix");
  co_return identify::Message::Decode(rest);
}

}  // namespace

// Applies a peer's identify message to the peer store. A message whose key is
// not the connection's peer is garbage: the connection goes.
static Status ApplyIdentify(Host::Impl& h, const PeerId& peer, const identify::Message& m, bool push) {
  if (m.public_key) {
    auto key = PublicKey::Unmarshal(*m.public_key);
    if (!key) return key.error().Wrap("identify");
    if (!peer.MatchesPublicKey(*key)) return Error::Msg("identify: public key does not match peer id");
  } else if (!push) {
    // js-libp2p and go-libp2p always send it; it proves nothing new, so its
    // absence is tolerated.
  }
  std::vector<Multiaddr> addrs;
  for (const auto& raw : m.listen_addrs)
    if (auto a = Multiaddr::FromBytes(raw)) addrs.push_back(*a);
  if (!addrs.empty()) h.peerstore.AddAddrs(peer, addrs, kAddressTtl);
  if (!m.protocols.empty() || !push) h.peerstore.SetProtocols(peer, m.protocols);
  if (m.agent_version) h.peerstore.SetAgentVersion(peer, *m.agent_version);
  return Ok();
}

Task<void> Host::Impl::RunIdentify(std::shared_ptr<Conn> c) {
  try {
    std::vector<std::string> protos(1, std::string(identify::kProtocolId));
    auto opened = co_await asio::co_spawn(c->strand, OpenNegotiated(c, std::move(protos), SteadyClock::now() + config.negotiate_timeout),
        asio::use_awaitable);
    if (!opened) co_return;
    Stream s = std::move(*opened);
    s.SetDeadline(config.negotiate_timeout);
    (void)co_await s.CloseWrite();
    auto msg = co_await ReadIdentify(s);
    Status st = msg ? ApplyIdentify(*this, c->remote, *msg, false) : Status(msg.error());
    if (!st) {
      // Garbage from the peer's identify: drop this connection only.
      asio::post(c->strand, [c, e = st.error()] { c->Close(e, true); });
    }
  } catch (const std::exception& ex) {
    log::Printf("p2p: identify failed: {}", ex.what());
  }
}

void Host::Impl::PushIdentify() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    for (auto& [p, v] : conns) all.insert(all.end(), v.begin(), v.end());
  }
  for (auto& c : all) {
    asio::co_spawn(c->strand, PushIdentifyTo(c, this), asio::detached);
  }
}

Task<void> Host::Impl::AcceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUse);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;  // e.g. out of descriptors for a moment
    }
    {
      std::lock_guard lock(mu);
      if (closed) co_return;
      if (conn_count >= config.max_connections) continue;  // dropped: socket closes
    }
    asio::co_spawn(ioc, HandleInboundConn(std::move(socket)), asio::detached);
  }
}

namespace {

// Closes the socket of `c` when the deadline passes before `done` is set.
void ArmWatchdog(const std::shared_ptr<Conn>& c, const std::shared_ptr<asio::steady_timer>& t,
                 const std::shared_ptr<bool>& done, SteadyClock::time_point deadline) {
  t->expires_at(deadline);
  t->async_wait([c, done](boost::system::error_code) {
    if (!*done) {
      boost::system::error_code ignored;
      c->socket.close(ignored);
    }
  });
}

}  // namespace

Task<Status> AcceptAndUpgrade(std::shared_ptr<Conn> c, tcp::socket sock, SteadyClock::time_point deadline) {
  // The accepted socket lives on the acceptor's strand; move it under the
  // connection's strand.
  boost::system::error_code ec;
  auto proto = sock.local_endpoint(ec).protocol();
  if (ec) co_return Error::Msg("accept: " + ec.message());
  auto fd = sock.release(ec);
  if (ec) co_return Error::Msg("accept: " + ec.message());
  c->socket.assign(proto, fd, ec);
  if (ec) co_return Error::Msg("accept: " + ec.message());
  c->socket.set_option(tcp::no_delay(true), ec);
  auto timer = std::make_shared<asio::steady_timer>(c->strand);
  auto done = std::make_shared<bool>(false);
  ArmWatchdog(c, timer, done, deadline);
  Status r = co_await c->Upgrade(std::nullopt);
  *done = true;
  timer->cancel();
  co_return r;
}

Task<void> Host::Impl::HandleInboundConn(tcp::socket raw) {
  auto c = std::make_shared<Conn>(this, false);
  boost::system::error_code ec;
  auto remote_ep = raw.remote_endpoint(ec);
  auto local_ep = raw.local_endpoint(ec);
  c->remote_addr = EndpointAddr(remote_ep);
  c->local_addr = EndpointAddr(local_ep);
  const auto deadline = SteadyClock::now() + config.upgrade_timeout;
  auto st = co_await asio::co_spawn(c->strand, AcceptAndUpgrade(c, std::move(raw), deadline),
      asio::use_awaitable);
  if (!st) {
    asio::post(c->strand, [c] { c->Close(Error(kErrConnClosed), false); });
    co_return;
  }
  if (auto added = AddConn(c); !added) {
    asio::post(c->strand, [c, e = added.error()] { c->Close(e, true); });
    co_return;
  }
  asio::post(c->strand, [c] { c->Start(); });
}

Task<Status> ConnectAndUpgrade(std::shared_ptr<Conn> c, TcpTarget t, PeerId peer, SteadyClock::time_point deadline,
                               tcp::resolver& resolver, const bool& timed_out_or_done) {
  boost::system::error_code rec;
  tcp::resolver::results_type results;
  if (t.family == 0) {
    auto r = co_await resolver.async_resolve(t.host, std::to_string(t.port), kUse);
    rec = std::get<0>(r);
    results = std::get<1>(r);
  } else {
    auto r = co_await resolver.async_resolve(t.family == 6 ? tcp::v6() : tcp::v4(), t.host, std::to_string(t.port), kUse);
    rec = std::get<0>(r);
    results = std::get<1>(r);
  }
  if (rec) co_return Error::Msg("resolve: " + rec.message());
  if (timed_out_or_done || SteadyClock::now() >= deadline) co_return Error(kErrTimeout);
  boost::system::error_code cec = asio::error::host_not_found;
  for (const auto& entry : results) {
    if (SteadyClock::now() >= deadline) break;
    boost::system::error_code ignored;
    c->socket.close(ignored);
    auto [e] = co_await c->socket.async_connect(entry.endpoint(), kUse);
    cec = e;
    if (!cec) break;
  }
  if (cec) co_return Error::Msg("connect: " + cec.message());
  boost::system::error_code ec;
  c->remote_addr = EndpointAddr(c->socket.remote_endpoint(ec));
  c->local_addr = EndpointAddr(c->socket.local_endpoint(ec));
  c->socket.set_option(tcp::no_delay(true), ec);
  co_return co_await c->Upgrade(peer);
}

// Connects `c` to `t` and upgrades it, all before `deadline` (a watchdog
// closes the socket and cancels the resolver when time runs out).
Task<Status> DialAndUpgrade(std::shared_ptr<Conn> c, TcpTarget t, PeerId peer, SteadyClock::time_point deadline) {
  auto timer = std::make_shared<asio::steady_timer>(c->strand);
  auto done = std::make_shared<bool>(false);
  auto resolver = std::make_shared<tcp::resolver>(c->strand);
  timer->expires_at(deadline);
  timer->async_wait([c, done, resolver](boost::system::error_code) {
    if (*done) return;
    resolver->cancel();
    boost::system::error_code ignored;
    c->socket.close(ignored);
  });
  Status r = co_await ConnectAndUpgrade(c, t, peer, deadline, *resolver, *done);
  *done = true;
  timer->cancel();
  if (!r && SteadyClock::now() >= deadline) co_return Error(kErrTimeout);
  co_return r;
}

Task<Result<std::shared_ptr<Conn>>> Host::Impl::DialPeer(PeerId peer, SteadyClock::time_point deadline) {
  auto addrs = peerstore.Addrs(peer);
  if (addrs.empty()) co_return Error(kErrNoAddresses).Wrap("dial " + peer.ToString());
  Error last = Error(kErrNoAddresses);
  for (const auto& addr : addrs) {
    auto t = addr.Tcp();
    if (!t) continue;
    if (SteadyClock::now() >= deadline) co_return Error(kErrTimeout).Wrap("dial " + peer.ToString());
    auto c = std::make_shared<Conn>(this, true);
    auto st = co_await asio::co_spawn(c->strand, DialAndUpgrade(c, *t, peer, deadline),
        asio::use_awaitable);
    if (!st) {
      last = st.error();
      asio::post(c->strand, [c] { c->Close(Error(kErrConnClosed), false); });
      continue;
    }
    if (auto added = AddConn(c); !added) {
      asio::post(c->strand, [c, e = added.error()] { c->Close(e, true); });
      co_return added.error();
    }
    asio::post(c->strand, [c] { c->Start(); });
    co_return c;
  }
  co_return last.Wrap("dial " + peer.ToString());
}

Task<Result<std::shared_ptr<Conn>>> Host::Impl::DialDedup(PeerId peer, SteadyClock::time_point deadline) {
  if (auto c = BestConn(peer)) co_return c;
  if (auto it = pending_dials.find(peer); it != pending_dials.end()) {
    auto pd = it->second;
    co_await pd->done_wake.async_wait(kUse);
    if (pd->done) co_return pd->result;
    co_return Error(kErrTimeout);
  }
  auto pd = std::make_shared<PendingDial>(host_strand);
  pd->done_wake.expires_at(deadline);
  pending_dials[peer] = pd;
  auto r = co_await DialPeer(peer, deadline);
  pd->done = true;
  pd->result = r;
  pd->done_wake.cancel();
  pending_dials.erase(peer);
  co_return r;
}

Task<Result<std::shared_ptr<Conn>>> Host::Impl::GetOrDial(PeerId peer, SteadyClock::time_point deadline) {
  if (peer == id) co_return Error::Msg("dial to self attempted");
  {
    std::lock_guard lock(mu);
    if (closed) co_return Error(kErrHostClosed);
  }
  if (auto c = BestConn(peer)) co_return c;
  co_return co_await asio::co_spawn(host_strand, DialDedup(peer, deadline), asio::use_awaitable);
}

// ---------------------------------------------------------------------------
// Stream

Task<Result<Bytes>> Stream::Read(size_t max) {
  if (!impl_) co_return Error(kErrStreamReset);
  if (max == 0) max = 1;
  auto s = impl_;
  if (co_await OnConnStrand(*s)) co_return co_await RawRead(*s, max);
  co_return co_await asio::co_spawn(s->conn->strand, RawRead(*s, max), asio::use_awaitable);
}

Task<Result<Bytes>> Stream::ReadFull(size_t n) {
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    auto r = co_await Read(n - out.size());
    if (!r) co_return r.error();
    if (r->empty()) co_return Error::Msg("unexpected end of stream");
    out.insert(out.end(), r->begin(), r->end());
  }
  co_return out;
}

Task<Result<Bytes>> Stream::ReadAll(size_t limit) {
  Bytes out;
  for (;;) {
    auto r = co_await Read(kReadChunk);
    if (!r) co_return r.error();
    if (r->empty()) co_return out;
    if (out.size() + r->size() > limit) co_return Error::Msg("message too large");
    out.insert(out.end(), r->begin(), r->end());
  }
}

Task<Status> Stream::Write(ByteView data) {
  if (!impl_) co_return Error(kErrStreamReset);
  auto s = impl_;
  if (co_await OnConnStrand(*s)) co_return co_await RawWrite(*s, data);
  co_return co_await asio::co_spawn(s->conn->strand, RawWrite(*s, data), asio::use_awaitable);
}

Task<Status> Stream::CloseWrite() {
  if (!impl_) co_return Error(kErrStreamReset);
  auto s = impl_;
  if (co_await OnConnStrand(*s)) co_return co_await RawCloseWrite(s);
  co_return co_await asio::co_spawn(s->conn->strand, RawCloseWrite(s), asio::use_awaitable);
}

void Stream::Reset() {
  if (!impl_) return;
  auto s = impl_;
  asio::dispatch(s->conn->strand, [s] {
    if (s->reset_local) return;
    s->reset_local = true;
    if (s->conn->session) {
      s->conn->session->Reset(s->id);
      s->conn->Flush();
    }
    s->read_wake.cancel();
    s->write_wake.cancel();
  });
}

void Stream::SetDeadline(Duration d) {
  SetReadDeadline(d);
  SetWriteDeadline(d);
}

void Stream::SetReadDeadline(Duration d) {
  if (!impl_) return;
  impl_->read_deadline = ToNs(SteadyClock::now() + d);
  auto s = impl_;
  asio::post(s->conn->strand, [s] { s->read_wake.cancel(); });
}

void Stream::SetWriteDeadline(Duration d) {
  if (!impl_) return;
  impl_->write_deadline = ToNs(SteadyClock::now() + d);
  auto s = impl_;
  asio::post(s->conn->strand, [s] { s->write_wake.cancel(); });
}

const std::string& Stream::Protocol() const { return impl_->protocol; }
const PeerId& Stream::RemotePeer() const { return impl_->conn->remote; }
const Multiaddr& Stream::RemoteAddr() const { return impl_->conn->remote_addr; }

// ---------------------------------------------------------------------------
// Host

Result<AddrInfo> AddrInfo::FromP2pAddr(const Multiaddr& addr) {
  auto [base, id] = addr.SplitP2p();
  if (!id) return Error::Msg("address has no /p2p part");
  AddrInfo info{*id, {}};
  if (!base.Empty()) info.addrs.push_back(base);
  return info;
}

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Host::~Host() { (void)Close(); }

Result<std::unique_ptr<Host>> Host::Create(HostConfig config) {
  if (auto pub = config.identity.GetPublic(); !pub) return pub.error().Wrap("host identity");
  auto impl = std::make_unique<Impl>(std::move(config));
  Impl& h = *impl;
  for (const auto& text : h.config.listen_addrs) {
    auto m = Multiaddr::Parse(text);
    if (!m) return m.error().Wrap("listen address " + text);
    auto t = m->Tcp();
    if (!t || t->is_dns) return Error::Msg("listen address " + text + ": not an IP/TCP address");
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(t->host, ec);
    if (ec) return Error::Msg("listen address " + text + ": " + ec.message());
    auto acc = std::make_unique<tcp::acceptor>(h.host_strand);
    tcp::endpoint ep(ip, t->port);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::Msg(fmt::format("listen {}: {}", text, ec.message()));
    h.bound.push_back(EndpointAddr(acc->local_endpoint(ec)));
    h.acceptors.push_back(std::move(acc));
  }
  h.handlers[std::string(identify::kProtocolId)] = [&h](Stream s) -> Task<void> {
    auto impl = StreamAccess::Impl(s);
    s.SetDeadline(h.config.negotiate_timeout);
    Bytes msg = identify::EncodeDelimited(h.OurIdentify(*impl->conn));
    if (co_await s.Write(msg)) (void)co_await s.CloseWrite();
    // Wait for the dialer's close so the stream ends cleanly on both sides.
    (void)co_await s.ReadAll(1024);
  };
  h.handlers[std::string(identify::kPushProtocolId)] = [&h](Stream s) -> Task<void> {
    s.SetDeadline(h.config.negotiate_timeout);
    auto msg = co_await ReadIdentify(s);
    Status st = msg ? ApplyIdentify(h, s.RemotePeer(), *msg, true) : Status(msg.error());
    if (!st) {
      auto c = StreamAccess::Impl(s)->conn;
      asio::post(c->strand, [c, e = st.error()] { c->Close(e, true); });
      co_return;
    }
    (void)co_await s.CloseWrite();
  };
  h.handlers[std::string(kPingProtocolId)] = ServePing;

  const int threads = std::max(1, h.config.threads);
  h.work.emplace(h.ioc.get_executor());
  for (auto& acc : h.acceptors) asio::co_spawn(h.host_strand, h.AcceptLoop(*acc), asio::detached);
  for (int i = 0; i < threads; ++i) {
    h.threads.emplace_back([&h] {
      for (;;) {
        try {
          h.ioc.run();
          return;
        } catch (const std::exception& ex) {
          // A handler threw: log it and keep the pool running.
          log::Printf("p2p: unexpected exception: {}", ex.what());
        }
      }
    });
  }
  return std::unique_ptr<Host>(new Host(std::move(impl)));
}

const PeerId& Host::ID() const { return impl_->id; }
const PrivateKey& Host::Identity() const { return impl_->config.identity; }
std::vector<Multiaddr> Host::Addrs() const { return impl_->Addrs(); }

void Host::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->handlers[protocol] = std::move(handler);
  }
  impl_->PushIdentify();
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->handlers.erase(protocol);
  }
  impl_->PushIdentify();
}

std::vector<std::string> Host::Protocols() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [p, h] : impl_->handlers) out.push_back(p);
  return out;
}

Task<Status> Host::Connect(AddrInfo info, Duration timeout) {
  if (!info.addrs.empty()) impl_->peerstore.AddAddrs(info.id, info.addrs, kTempAddrTtl);
  auto c = co_await impl_->GetOrDial(info.id, SteadyClock::now() + timeout);
  if (!c) co_return c.error();
  co_return Ok();
}

Task<Result<Stream>> Host::NewStream(PeerId peer, std::vector<std::string> protocols, Duration timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  auto conn = co_await impl_->GetOrDial(peer, deadline);
  if (!conn) co_return conn.error();
  auto c = *conn;
  co_return co_await asio::co_spawn(c->strand, OpenNegotiated(c, std::move(protocols), deadline), asio::use_awaitable);
}

PeerStore& Host::Peerstore() { return impl_->peerstore; }

size_t Host::PeerCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

std::vector<PeerId> Host::Peers() const {
  std::lock_guard lock(impl_->mu);
  std::vector<PeerId> out;
  for (const auto& [p, v] : impl_->conns) out.push_back(p);
  return out;
}

bool Host::IsConnected(const PeerId& peer) const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.count(peer) > 0;
}

size_t Host::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conn_count;
}

void Host::ClosePeer(const PeerId& peer) {
  std::vector<std::shared_ptr<Conn>> v;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->conns.find(peer); it != impl_->conns.end()) v = it->second;
  }
  for (auto& c : v) asio::post(c->strand, [c] { c->Close(Error::Msg("closed by us"), true); });
}

asio::io_context& Host::IoContext() { return impl_->ioc; }

void Host::Spawn(std::function<Task<void>()> task) {
  asio::co_spawn(asio::make_strand(impl_->ioc), GuardedTask(std::move(task)), asio::detached);
}

void Host::RunBlocking(std::function<Task<void>()> task) {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(asio::make_strand(impl_->ioc), task(), [&done](std::exception_ptr) { done.set_value(); });
  fut.wait();
}

Status Host::Close() {
  Impl& h = *impl_;
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(h.mu);
    if (h.closed) return Ok();
    h.closed = true;
    for (auto& [p, v] : h.conns) all.insert(all.end(), v.begin(), v.end());
  }
  asio::post(h.host_strand, [&h] {
    for (auto& acc : h.acceptors) {
      boost::system::error_code ignored;
      acc->close(ignored);
    }
  });
  for (auto& c : all) asio::post(c->strand, [c] { c->Close(Error(kErrHostClosed), true); });
  all.clear();
  h.work.reset();
  // Let connections flush their go-away; then stop whatever is still waiting
  // (stream handlers parked on long deadlines).
  const auto until = SteadyClock::now() + kCloseGrace + std::chrono::milliseconds(500);
  while (!h.ioc.stopped() && SteadyClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  h.ioc.stop();
  for (auto& t : h.threads)
    if (t.joinable()) t.join();
  h.threads.clear();
  std::lock_guard lock(h.mu);
  h.conns.clear();
  return Ok();
}

}  // namespace kestrune::p2p
