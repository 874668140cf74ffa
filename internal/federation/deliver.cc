#include "internal/federation/deliver.h"

#include <algorithm>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "internal/federation/deliver_limits.h"
#include "internal/federation/metrics.h"
#include "lib/json/codec.h"
#include "lib/limits/refusals.h"
#include "lib/log/log.h"
#include "lib/p2p/host.h"
#include "lib/p2p/peerstore.h"

namespace kestrune::federation {
namespace {

using p2p::Stream;

// After the answer, the other side's close is waited for this long, so the
// stream ends cleanly instead of being reset.
constexpr auto kDrainLimit = std::chrono::seconds(5);
constexpr size_t kReadChunk = 64 * 1024;

// Built outside coroutine bodies: GCC 12 cannot keep an initializer_list's
// array in a coroutine frame.
std::vector<std::string> DeliverProtocols() { return {std::string(kDeliverProtocol)}; }

// Frames the send path would never produce, as opposed to streams that
// broke off.
constexpr ErrorId kErrFrameTooLong{"frame longer than 16777216 bytes"};
constexpr ErrorId kErrNotAnObject{"not a JSON object"};
// The in-flight budget, or the peer's share of it, had no room.
constexpr ErrorId kErrNoRoom{"in-flight byte budget spent"};

// Reads the frame's JSON object, never holding more than kMaxFrame bytes,
// each read taken from the in-flight budget first. What follows the object
// (the line feed) is left unread or dropped.
Task<Result<std::string>> ReadFrame(Stream& s, InflightBudget::Hold& hold) {
  std::string buf;
  FrameEnd end;
  for (;;) {
    const size_t room = kMaxFrame - buf.size();
    if (room == 0) co_return Error(kErrFrameTooLong);
    auto chunk = co_await s.Read(std::min(kReadChunk, room));
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) co_return Error::Msg("unexpected EOF");
    if (!hold.Grow(chunk->size())) co_return Error(kErrNoRoom);
    const std::string_view bytes = AsText(*chunk);
    buf.append(bytes);
    switch (end.Feed(bytes)) {
      case FrameEnd::State::kMore:
        break;
      case FrameEnd::State::kBad:
        co_return Error(kErrNotAnObject);
      case FrameEnd::State::kEnd:
        buf.resize(end.End());
        co_return buf;
    }
  }
}

// Reads up to the peer's close (briefly), so that dropping the stream does
// not reset it.
Task<void> AwaitClose(Stream& s) {
  s.SetDeadline(kDrainLimit);
  auto rest = co_await s.ReadAll(kReadChunk);
  (void)rest;
}

// Steps shared by both senders once the stream is open: the frame, our
// close, the one-byte answer. Run on the stream's strand.
Task<Result<Ack>> Exchange(Stream& s, const protocol::Envelope& env, bool is_request, bool live_only) {
  s.SetDeadline(kStreamLimit);
  const std::string frame = EncodeDeliverFrame(env, is_request, live_only);
  if (Status st = co_await s.Write(AsBytes(frame)); !st) co_return st.error().Wrap("encode frame");
  if (Status st = co_await s.CloseWrite(); !st) co_return st.error().Wrap("encode frame");
  auto ack = co_await s.ReadFull(1);
  if (!ack) co_return ack.error().Wrap("read ack");
  co_await AwaitClose(s);
  co_return static_cast<Ack>((*ack)[0]);
}

// The receiving side: what it routes with and what it lets peers hold.
struct Receiver {
  Receiver(LocalRouting r, DeliverLimits l)
      : routing(std::move(r)),
        limits(std::move(l)),
        budget(limits.inflight_bytes, limits.inflight_bytes_per_peer != 0
                                          ? limits.inflight_bytes_per_peer
                                          : std::max(kMaxFrame, limits.inflight_bytes / 4)),
        rate(limits.clock ? *limits.clock : SystemClock::Instance(),
             ContactRate::Limits{limits.requests_per_hour, limits.contacts_per_hour, limits.max_pairs_per_peer,
                                 limits.max_pairs}) {}
  const LocalRouting routing;
  const DeliverLimits limits;
  InflightBudget budget;
  ContactRate rate;
};

std::string_view RateReason(ContactRate::Verdict v, bool is_request) {
  if (v == ContactRate::Verdict::kNoRoom) return "too_many_recipients";
  return is_request ? "request_rate" : "contact_rate";
}

Task<void> Serve(Stream s, std::shared_ptr<Receiver> r) {
  s.SetDeadline(kStreamLimit);
  const p2p::PeerId peer = s.RemotePeer();
  InflightBudget::Hold hold = r->budget.Open(peer);
  auto text = co_await ReadFrame(s, hold);
  Result<DeliverFrame> frame = text ? json::Decode<DeliverFrame>(*text) : Result<DeliverFrame>(text.error());
  if (!frame) {
    // A frame the send path could not have made is counted; a stream that
    // broke off is not.
    const Error& why = frame.error();
    if (why == kErrNoRoom) {
      limits::Refused(limits::Refusal::kDeliverBytes);
    } else if (text || why == kErrFrameTooLong || why == kErrNotAnObject) {
      limits::Refused(limits::Refusal::kDeliverInvalid);
    }
    log::Printf("federation deliver: decode from {}: {}", peer.ToString(), why.Text());
    s.Reset();
    co_return;
  }
  text = std::string();  // the frame holds the envelope now
  const protocol::Envelope& env = frame->envelope;
  if (r->limits.check) {
    if (Status ok = r->limits.check(env, frame->is_request); !ok) {
      limits::Refused(limits::Refusal::kDeliverInvalid);
      log::Printf("federation deliver: refused from {}: {}", peer.ToString(), ok.error().Text());
      s.Reset();
      co_return;
    }
  }
  Ack ack = Ack::kDelivered;
  const auto taken = r->rate.Take(peer, env.to, frame->is_request);
  if (taken != ContactRate::Verdict::kTaken) {
    limits::Refused(limits::Refusal::kDeliverContactRate);
    log::Printf("federation deliver: refused from {} to {}: {}", peer.ToString(), env.to.substr(0, 8),
                RateReason(taken, frame->is_request));
    ack = Ack::kFailed;
  } else if (frame->live_only) {
    ack = r->routing.deliver_if_online(env) ? Ack::kDelivered : Ack::kNotDelivered;
  } else {
    Status routed = co_await r->routing.route_local(env, frame->is_request);
    if (!routed) {
      log::Printf("federation deliver: routeLocal {}: {}", env.to, routed.error().Text());
      ack = Ack::kFailed;
    }
  }
  if (taken == ContactRate::Verdict::kTaken && ack != Ack::kDelivered) {
    r->rate.GiveBack(peer, env.to, frame->is_request);
  }
  // The envelope is handed on: its bytes leave the budget before the
  // answer, whose close may take a while.
  frame->envelope = protocol::Envelope();
  hold.Release();
  const uint8_t byte = static_cast<uint8_t>(ack);
  if (Status st = co_await s.Write(ByteView(&byte, 1)); !st) co_return;
  if (Status st = co_await s.CloseWrite(); !st) co_return;
  co_await AwaitClose(s);
}

}  // namespace

std::string EncodeDeliverFrame(const protocol::Envelope& env, bool is_request, bool live_only) {
  // Encoded in place rather than through a DeliverFrame, which would copy
  // the envelope.
  std::string out = "{\"envelope\":";
  out += json::Encode(env);
  out += is_request ? ",\"is_request\":true" : ",\"is_request\":false";
  if (live_only) out += ",\"live_only\":true";
  out += "}\n";
  return out;
}

FrameEnd::State FrameEnd::Feed(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c != '{') return State::kBad;
      started_ = true;
      depth_ = 1;
      continue;
    }
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      end_ = seen_ + i + 1;
      seen_ += bytes.size();
      return State::kEnd;
    }
  }
  seen_ += bytes.size();
  return State::kMore;
}

Task<Result<bool>> ForwardToPeer(p2p::Host& host, p2p::PeerId peer, const protocol::Envelope& env, bool is_request,
                                 bool live_only) {
  const std::string peer_text = peer.ToString();
  Result<bool> out = false;
  std::vector<std::string> protocols = DeliverProtocols();
  auto stream = co_await host.NewStream(std::move(peer), std::move(protocols), kStreamLimit);
  if (!stream) {
    out = stream.error().Wrap("open stream to " + peer_text);
  } else {
    auto exchange = [&] { return Exchange(*stream, env, is_request, live_only); };
    auto strand = stream->Executor();
    auto ack = co_await boost::asio::co_spawn(strand, std::move(exchange), boost::asio::use_awaitable);
    if (!ack) {
      out = ack.error();
    } else if (*ack == Ack::kDelivered) {
      out = true;
    } else if (*ack != Ack::kNotDelivered) {
      out = Error::Msg("delivery rejected");
    }
  }
  RecordForward(peer_text, out.has_value());
  co_return out;
}

Task<Result<bool>> ForwardLive(p2p::Host& host, p2p::PeerId peer, const protocol::Envelope& env) {
  auto r = co_await ForwardToPeer(host, std::move(peer), env, false, true);
  co_return r;
}

Task<Status> Forward(p2p::Host& host, std::string addr, const protocol::Envelope& env, bool is_request) {
  auto ma = p2p::Multiaddr::Parse(addr);
  if (!ma) co_return ma.error().Wrap(fmt::format("parse addr {}", log::Quote(addr)));
  auto info = p2p::AddrInfo::FromP2pAddr(*ma);
  if (!info) co_return info.error().Wrap("addr info");
  host.Peerstore().AddAddrs(info->id, info->addrs, p2p::kTempAddrTtl);
  const std::string peer_text = info->id.ToString();
  std::vector<std::string> protocols = DeliverProtocols();
  auto stream = co_await host.NewStream(std::move(info->id), std::move(protocols), kStreamLimit);
  if (!stream) co_return stream.error().Wrap("open deliver stream to " + peer_text);
  auto exchange = [&] { return Exchange(*stream, env, is_request, false); };
  auto strand = stream->Executor();
  auto ack = co_await boost::asio::co_spawn(strand, std::move(exchange), boost::asio::use_awaitable);
  if (!ack) co_return ack.error();
  if (*ack != Ack::kDelivered) co_return Error::Msg("remote rejected delivery");
  co_return Ok();
}

void RegisterDeliverHandler(p2p::Host& host, LocalRouting routing, DeliverLimits limits) {
  auto receiver = std::make_shared<Receiver>(std::move(routing), std::move(limits));
  host.SetStreamHandler(std::string(kDeliverProtocol),
                        [receiver = std::move(receiver)](Stream s) { return Serve(std::move(s), receiver); });
}

}  // namespace kestrune::federation
