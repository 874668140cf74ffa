#include "lib/p2p/upgrader.h"

#include <boost/asio/write.hpp>

#include "lib/p2p/async.h"
#include "lib/p2p/multistream.h"
#include "lib/p2p/yamux.h"

// GCC 12 at -O2, once it inlines Asio's coroutine frame allocation, warns
// that the frame's operator delete does not match its operator new: a false
// positive (both are the frame's own), gone with -fno-inline.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kestrune::p2p {
namespace {

using tcp = asio::ip::tcp;

// Handshake messages and multistream lines are small; one read takes what
// the peer sent so far.
constexpr size_t kReadChunk = 64 * 1024;

// The socket, and once the handshake is done the Noise transport over it.
class Channel {
 public:
  explicit Channel(tcp::socket& socket) : socket_(socket) {}

  void Secure(noise::Transport t) { transport_ = std::move(t); }
  noise::Transport TakeTransport() { return std::move(*transport_); }

  Task<Status> WriteRaw(ByteView data) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kUse);
    if (ec) co_return Error::Msg("write: " + ec.message());
    co_return Ok();
  }
  Task<Result<Bytes>> ReadRaw() {
    Bytes buf(kReadChunk);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kUse);
    if (ec) co_return Error::Msg("read: " + ec.message());
    buf.resize(n);
    co_return buf;
  }
  // Plaintext out through the transport once secured.
  Task<Status> Write(ByteView plain) {
    if (!transport_) co_return co_await WriteRaw(plain);
    Bytes wire;
    if (auto st = transport_->Encrypt(plain, wire); !st) co_return st;
    co_return co_await WriteRaw(wire);
  }
  // The next non-empty piece of input (plaintext once secured).
  Task<Result<Bytes>> Read() {
    for (;;) {
      auto raw = co_await ReadRaw();
      if (!raw || !transport_) co_return raw;
      Bytes plain;
      if (auto st = transport_->Decrypt(*raw, plain); !st) co_return st.error();
      if (!plain.empty()) co_return plain;
    }
  }

 private:
  tcp::socket& socket_;
  std::optional<noise::Transport> transport_;
};

bool OnlyThis(void* ctx, std::string_view p) { return p == *static_cast<const std::string*>(ctx); }

// Agrees on `protocol` over the channel, the initiator proposing it; returns
// the bytes that followed the agreement (they belong to the next layer).
// No co_await inside ?: here: GCC 12 destroys the temporaries of such
// expressions twice.
Task<Result<Bytes>> Negotiate(Channel& ch, bool initiator, std::string_view protocol, Bytes pending) {
  const std::string proto(protocol);
  std::optional<multistream::Dialer> dialer;
  std::optional<multistream::Listener> listener;
  Bytes hello;
  if (initiator) {
    dialer.emplace(std::vector<std::string>(1, proto));
    hello = dialer->Start();
  } else {
    listener.emplace(&OnlyThis, const_cast<std::string*>(&proto));
    hello = listener->Start();
  }
  if (auto st = co_await ch.Write(hello); !st) co_return st.error();
  Bytes in = std::move(pending);
  for (;;) {
    if (!in.empty()) {
      Bytes reply;
      multistream::Outcome outcome;
      if (initiator) outcome = dialer->Feed(in, reply);
      else outcome = listener->Feed(in, reply);
      if (!reply.empty()) {
        if (auto st = co_await ch.Write(reply); !st) co_return st.error();
      }
      if (outcome == multistream::Outcome::kFailed) {
        co_return Error::Msg(initiator ? dialer->FailReason() : listener->FailReason());
      }
      if (outcome == multistream::Outcome::kSelected) {
        if (initiator) co_return dialer->TakeRemaining();
        co_return listener->TakeRemaining();
      }
    }
    auto r = co_await ch.Read();
    if (!r) co_return r.error();
    in = std::move(*r);
  }
}

}  // namespace

Task<Result<Upgraded>> Upgrade(tcp::socket& socket, const UpgradeParams& params) {
  Channel ch(socket);
  // 1. The security protocol, on the raw socket.
  auto rest = co_await Negotiate(ch, params.initiator, noise::kProtocolId, {});
  if (!rest) co_return rest.error().Wrap("security negotiation");
  // 2. Noise XX.
  noise::Handshake hs(params.initiator, *params.identity, *params.static_key, params.expected_peer);
  const Bytes first = hs.Start();
  if (!first.empty()) {
    if (auto st = co_await ch.WriteRaw(first); !st) co_return st.error().Wrap("noise handshake");
  }
  Bytes in = std::move(*rest);
  for (;;) {
    Bytes reply;
    const auto state = hs.Feed(in, reply);
    if (!reply.empty()) {
      if (auto st = co_await ch.WriteRaw(reply); !st) co_return st.error().Wrap("noise handshake");
    }
    if (state == noise::Handshake::State::kFailed) co_return hs.Failure();
    if (state == noise::Handshake::State::kDone) break;
    auto r = co_await ch.ReadRaw();
    if (!r) co_return r.error().Wrap("noise handshake");
    in = std::move(*r);
  }
  noise::Transport transport = hs.TakeTransport();
  Bytes plain;
  if (auto st = transport.Decrypt(hs.TakeRemaining(), plain); !st) co_return st.error();
  ch.Secure(std::move(transport));
  // 3. The stream multiplexer, inside the secured channel.
  auto after = co_await Negotiate(ch, params.initiator, yamux::kProtocolId, std::move(plain));
  if (!after) co_return after.error().Wrap("muxer negotiation");
  Upgraded done{hs.RemotePeer(), hs.RemoteKey(), ch.TakeTransport(), std::move(*after)};
  co_return done;
}

}  // namespace kestrune::p2p
