#include "lib/p2p/identify_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include "lib/p2p/multiformats.h"
#include "lib/p2p/multistream.h"
#include "lib/p2p/streams.h"

namespace kestrune::p2p {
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

IdentifyService::IdentifyService(asio::io_context& ioc, PeerStore& peers, Options options)
    : peers_(peers), options_(std::move(options)), strand_(asio::make_strand(ioc)), cleanup_timer_(strand_) {}

IdentifyService::~IdentifyService() = default;

identify::Message IdentifyService::Ours(const Connection& c) const {
  identify::Message m;
  m.protocol_version = std::string(identify::kProtocolVersion);
  m.agent_version = options_.agent_version;
  m.public_key = options_.public_key.Marshal();
  for (const auto& a : options_.listen_addrs()) m.listen_addrs.push_back(a.ToBytes());
  if (!c.RemoteAddr().Empty()) m.observed_addr = c.RemoteAddr().ToBytes();
  m.protocols = options_.protocols();
  return m;
}

// Applies a peer's identify message to the peer store. A message whose key is
// not the connection's peer is garbage: the caller drops the connection.
Status IdentifyService::Apply(const PeerId& peer, const identify::Message& m, bool push) {
  if (m.public_key) {
    auto key = PublicKey::Unmarshal(*m.public_key);
    if (!key) return key.error().Wrap("identify");
    if (!peer.MatchesPublicKey(*key)) return Error::Msg("identify: public key does not match peer id");
  }
  // (js-libp2p and go-libp2p always send the key; it proves nothing new, so
  // its absence is tolerated.)
  std::vector<Multiaddr> addrs;
  for (const auto& raw : m.listen_addrs)
    if (auto a = Multiaddr::FromBytes(raw)) addrs.push_back(*a);
  if (!addrs.empty()) peers_.AddAddrs(peer, addrs, kAddressTtl);
  if (!m.protocols.empty() || !push) peers_.SetProtocols(peer, m.protocols);
  if (m.agent_version) peers_.SetAgentVersion(peer, *m.agent_version);
  return Ok();
}

void IdentifyService::OnConnected(const std::shared_ptr<Connection>& c) {
  asio::co_spawn(c->Executor(), Identify(c), LogFailure{"identify"});
}

Task<void> IdentifyService::Identify(std::shared_ptr<Connection> c) {
  std::vector<std::string> protocols(1, std::string(identify::kProtocolId));
  const TimePoint deadline = SteadyClock::now() + options_.timeout;
  auto opened = co_await OpenNegotiatedStream(c, std::move(protocols), deadline);
  if (!opened) co_return;
  Stream s = std::move(*opened);
  s.SetDeadline(options_.timeout);
  (void)co_await s.CloseWrite();
  auto msg = co_await ReadIdentify(s);
  Status st = msg ? Apply(c->RemotePeer(), *msg, false) : Status(msg.error());
  // Garbage from the peer's identify: drop this connection only.
  if (!st) {
    c->Close(st.error(), true);
    co_return;
  }
  if (options_.on_identified) options_.on_identified(c->RemotePeer());
}

void IdentifyService::PushToAll() {
  for (auto& c : options_.connections()) asio::co_spawn(c->Executor(), Push(c), LogFailure{"identify push"});
}

Task<void> IdentifyService::Push(std::shared_ptr<Connection> c) {
  auto opened = c->OpenStream();
  if (!opened) co_return;
  std::shared_ptr<StreamImpl> s = std::move(*opened);
  s->SetDeadlinesOnStrand(ToNs(SteadyClock::now() + options_.timeout));
  // The push message follows the proposal at once: the peer serves the push
  // protocol or resets the stream.
  multistream::Dialer d(std::vector<std::string>(1, std::string(identify::kPushProtocolId)));
  Bytes msg = d.Start();
  const Bytes body = identify::EncodeDelimited(Ours(*c));
  msg.insert(msg.end(), body.begin(), body.end());
  if (!co_await c->Write(*s, msg)) co_return;
  (void)c->CloseWrite(*s);
  // Wait for the peer's answer so the stream is released cleanly.
  for (;;) {
    auto chunk = co_await c->Read(*s, 64 * 1024);
    if (!chunk || chunk->empty()) break;
  }
}

StreamHandler IdentifyService::IdentifyHandler() {
  return [this](Stream s) -> Task<void> {
    s.SetDeadline(options_.timeout);
    const Bytes msg = identify::EncodeDelimited(Ours(StreamAccess::Impl(s)->Conn()));
    if (co_await s.Write(msg)) (void)co_await s.CloseWrite();
    // Wait for the dialer's close so the stream ends cleanly on both sides.
    (void)co_await s.ReadAll(1024);
  };
}

StreamHandler IdentifyService::PushHandler() {
  return [this](Stream s) -> Task<void> {
    s.SetDeadline(options_.timeout);
    auto msg = co_await ReadIdentify(s);
    Status st = msg ? Apply(s.RemotePeer(), *msg, true) : Status(msg.error());
    if (!st) {
      StreamAccess::Impl(s)->Conn().Close(st.error(), true);
      co_return;
    }
    if (options_.on_identified) options_.on_identified(s.RemotePeer());
    (void)co_await s.CloseWrite();
  };
}

void IdentifyService::Start() { asio::co_spawn(strand_, CleanupLoop(), LogFailure{"peer store clean-up"}); }

void IdentifyService::Stop() {
  asio::dispatch(strand_, [this] {
    stopped_ = true;
    cleanup_timer_.cancel();
  });
}

Task<void> IdentifyService::CleanupLoop() {
  while (!stopped_) {
    cleanup_timer_.expires_after(options_.cleanup_interval);
    co_await cleanup_timer_.async_wait(kUse);
    if (stopped_) break;
    std::set<PeerId> connected;
    for (const auto& c : options_.connections()) connected.insert(c->RemotePeer());
    peers_.GarbageCollect([&](const PeerId& p) { return connected.count(p) > 0; });
  }
}

}  // namespace kestrune::p2p
