#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/log/log.h"
#include "lib/p2p/multistream.h"
#include "lib/p2p/streams.h"

namespace kestrune::p2p {
namespace {

// Negotiation messages are short; a read asks for no more than this.
constexpr size_t kNegotiateRead = 64 * 1024;
// ReadAll reads in pieces of this size.
constexpr size_t kReadAllChunk = 64 * 1024;

// Whether the calling coroutine runs on the connection's strand (a handler's
// own coroutine does). running_in_this_thread() is not enough: a coroutine
// on another strand may be executing nested inside this one.
Task<bool> OnStrand(const Connection& c) {
  auto ex = co_await asio::this_coro::executor;
  co_return ex == asio::any_io_executor(c.Executor());
}

bool Supported(void* ctx, std::string_view protocol) {
  return static_cast<const HandlerTable*>(ctx)->Find(protocol) != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// HandlerTable

void HandlerTable::Set(const std::string& protocol, StreamHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[protocol] = std::move(handler);
}

void HandlerTable::Remove(const std::string& protocol) {
  std::lock_guard lock(mu_);
  handlers_.erase(protocol);
}

StreamHandler HandlerTable::Find(std::string_view protocol) const {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(protocol);
  return it == handlers_.end() ? StreamHandler() : it->second;
}

std::vector<std::string> HandlerTable::Protocols() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

// ---------------------------------------------------------------------------
// Negotiation

Task<Result<Stream>> OpenNegotiatedStream(std::shared_ptr<Connection> c, std::vector<std::string> protocols,
                                          TimePoint deadline) {
  auto opened = c->OpenStream();
  if (!opened) co_return opened.error();
  std::shared_ptr<StreamImpl> s = std::move(*opened);
  s->SetDeadlinesOnStrand(ToNs(deadline));
  multistream::Dialer d(std::move(protocols));
  Error failure;
  bool failed = false;
  const Bytes hello = d.Start();
  if (auto st = co_await c->Write(*s, hello); !st) {
    failure = st.error();
    failed = true;
  }
  while (!failed) {
    auto chunk = co_await c->Read(*s, kNegotiateRead);
    if (!chunk) {
      failure = chunk.error();
      failed = true;
      break;
    }
    if (chunk->empty()) {
      failure = Error(kErrProtocolNotSupported);
      failed = true;
      break;
    }
    Bytes reply;
    const auto outcome = d.Feed(*chunk, reply);
    if (!reply.empty()) {
      if (auto st = co_await c->Write(*s, reply); !st) {
        failure = st.error();
        failed = true;
        break;
      }
    }
    if (outcome == multistream::Outcome::kFailed) {
      failure = Error(kErrProtocolNotSupported).Wrap(d.FailReason());
      failed = true;
    }
    if (outcome == multistream::Outcome::kSelected) break;
  }
  if (failed) {
    c->Reset(*s);
    co_return failure;
  }
  s->SetNegotiated(d.Selected(), d.TakeRemaining());
  s->SetDeadlinesOnStrand(kNoDeadline);
  co_return Stream(std::move(s));
}

Task<void> ServeInboundStream(std::shared_ptr<StreamImpl> s, const HandlerTable& handlers, Duration negotiate_timeout) {
  Connection& c = s->Conn();
  try {
    s->SetDeadlinesOnStrand(ToNs(SteadyClock::now() + negotiate_timeout));
    multistream::Listener l(&Supported, const_cast<HandlerTable*>(&handlers));
    const Bytes hello = l.Start();
    if (!co_await c.Write(*s, hello)) co_return;
    for (;;) {
      auto chunk = co_await c.Read(*s, kNegotiateRead);
      if (!chunk || chunk->empty()) co_return;
      Bytes reply;
      const auto outcome = l.Feed(*chunk, reply);
      if (!reply.empty() && !co_await c.Write(*s, reply)) co_return;
      if (outcome == multistream::Outcome::kFailed) co_return;
      if (outcome == multistream::Outcome::kSelected) break;
    }
    s->SetNegotiated(l.Selected(), l.TakeRemaining());
    s->SetDeadlinesOnStrand(kNoDeadline);
    StreamHandler handler = handlers.Find(s->Protocol());
    if (!handler) co_return;
    Stream stream(std::move(s));
    auto serving = handler(std::move(stream));
    co_await std::move(serving);
  } catch (...) {
    // A handler that throws (peer input it did not expect, most likely) ends
    // its stream only: the stream resets as its last handle goes.
    log::Printf("p2p: stream handler failed: {}", DescribeException(std::current_exception()));
  }
}

// ---------------------------------------------------------------------------
// Stream

Task<Result<Bytes>> Stream::Read(size_t max) {
  if (!impl_) co_return Error(kErrStreamReset);
  if (max == 0) max = 1;
  auto s = impl_;
  Connection& c = s->Conn();
  if (co_await OnStrand(c)) co_return co_await c.Read(*s, max);
  auto op = asio::co_spawn(c.Executor(), c.Read(*s, max), asio::use_awaitable);
  co_return co_await std::move(op);
}

Task<Result<Bytes>> Stream::ReadFull(size_t n) {
  Bytes out;
  // `n` often comes from the peer (a length prefix): the buffer grows with
  // what arrives, not with what was announced.
  out.reserve(std::min(n, kReadAllChunk));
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
    auto r = co_await Read(kReadAllChunk);
    if (!r) co_return r.error();
    if (r->empty()) co_return out;
    if (out.size() + r->size() > limit) co_return Error::Msg("message too large");
    out.insert(out.end(), r->begin(), r->end());
  }
}

Task<Status> Stream::Write(ByteView data) {
  if (!impl_) co_return Error(kErrStreamReset);
  auto s = impl_;
  Connection& c = s->Conn();
  if (co_await OnStrand(c)) co_return co_await c.Write(*s, data);
  auto op = asio::co_spawn(c.Executor(), c.Write(*s, data), asio::use_awaitable);
  co_return co_await std::move(op);
}

Task<Status> Stream::CloseWrite() {
  if (!impl_) co_return Error(kErrStreamReset);
  auto s = impl_;
  Connection& c = s->Conn();
  if (co_await OnStrand(c)) co_return c.CloseWrite(*s);
  auto op = asio::co_spawn(
      c.Executor(), [s]() -> Task<Status> { co_return s->Conn().CloseWrite(*s); }, asio::use_awaitable);
  co_return co_await std::move(op);
}

boost::asio::any_io_executor Stream::Executor() const { return impl_->Conn().Executor(); }

void Stream::Reset() {
  if (!impl_) return;
  asio::dispatch(impl_->Conn().Executor(), [s = impl_] { s->Conn().Reset(*s); });
}

void Stream::SetDeadline(Duration d) {
  SetReadDeadline(d);
  SetWriteDeadline(d);
}

void Stream::SetReadDeadline(Duration d) {
  if (impl_) impl_->SetReadDeadline(ToNs(SteadyClock::now() + d));
}

void Stream::SetWriteDeadline(Duration d) {
  if (impl_) impl_->SetWriteDeadline(ToNs(SteadyClock::now() + d));
}

const std::string& Stream::Protocol() const { return impl_->Protocol(); }
const PeerId& Stream::RemotePeer() const { return impl_->Conn().RemotePeer(); }
const Multiaddr& Stream::RemoteAddr() const { return impl_->Conn().RemoteAddr(); }

}  // namespace kestrune::p2p
