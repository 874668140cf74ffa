#include "lib/turnserver/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "lib/limits/refusals.h"
#include "lib/log/log.h"
#include "lib/metrics/metrics.h"
#include "lib/stun/stun.h"
#include "lib/turnserver/allocation.h"
#include "lib/turnserver/nonce.h"
#include "lib/turnserver/peer_policy.h"
#include "lib/turnserver/relay_ports.h"
#include "lib/turnserver/udp_batch.h"

namespace kestrune::turnserver {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using stun::Builder;
using stun::Class;
using stun::Message;
namespace attr = stun::attr;
namespace method = stun::method;

inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Datagrams read per wake-up of a socket before others get their turn.
constexpr int kReadBurst = 64;
// Room a Data indication needs around its payload: header, XOR-PEER-ADDRESS
// (IPv4) and the DATA attribute header.
constexpr size_t kDataIndicationOverhead = 20 + 12 + 4;
constexpr size_t kMaxUsername = 512;  // RFC 8489 §14.3: less than 513 bytes

using Key = std::array<uint8_t, 16>;

stun::Endpoint ToStun(const udp::endpoint& ep) { return {ep.address(), ep.port()}; }
udp::endpoint ToUdp(const stun::Endpoint& ep) { return {ep.ip, ep.port}; }

struct Auth {
  std::string username;
  Key key;
};

}  // namespace

// One allocation: its relay socket and tables. Shared by the server's map
// and the socket's read loop; both live on the server strand.
struct RelayAllocation {
  RelayAllocation(asio::io_context& io, size_t max_permissions, size_t max_channels)
      : socket(io), tables(max_permissions, max_channels) {}
  udp::endpoint client;
  std::string owner;
  // The credentials the allocation has been used with, each good for it as
  // long as it lives: the one that made it, and the last other one of the
  // same owner (a client that moved on to a fresh credential may keep
  // using that after it expires too).
  Auth made_with;
  std::optional<Auth> latest;
  stun::TransactionId allocate_tid{};
  uint16_t relay_port = 0;
  TimePoint expires;
  udp::socket socket;
  PermissionTable tables;
  bool closed = false;
  std::optional<ReservationToken> reservation;  // when the Allocate kept the next port

  const Key* KnownKey(std::string_view username) const {
    if (username == made_with.username) return &made_with.key;
    if (latest && username == latest->username) return &latest->key;
    return nullptr;
  }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, Config c, asio::ip::address_v4 relay_ip, asio::ip::address_v4 public_ip)
      : io(io),
        strand(asio::make_strand(io)),
        config(std::move(c)),
        policy(WithOwnRelays(config.peers)),
        public_ip(public_ip),
        ports(io, relay_ip, config.min_port, config.max_port),
        listen(io),
        sweep_timer(strand) {}

  // Two clients of this server may relay to each other (both behind
  // networks that need a relay): the relay ports that allocations hold on
  // the server's own addresses stay open to peers, beside what the caller
  // opens. The policy is only asked on the strand, where `ports` lives.
  PeerPolicyOptions WithOwnRelays(PeerPolicyOptions o) {
    o.open_own_port = [this, outer = std::move(o.open_own_port)](uint16_t port) {
      return ports.InUse(port) || (outer && outer(port));
    };
    return o;
  }

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  Config config;
  const PeerPolicy policy;
  const Clock* clock = nullptr;
  asio::ip::address_v4 public_ip;
  RelayPorts ports;  // on the strand
  udp::socket listen;
  asio::steady_timer sweep_timer;
  uint16_t port = 0;
  std::optional<Nonces> nonces;  // set by Create
  std::mt19937_64 rng{std::random_device{}()};
  std::atomic<size_t> count{0};
  // Application data carried between clients and peers, both ways.
  metrics::Counter relayed_bytes;
  bool closed = false;

  // Everything below is touched on the strand only.
  std::map<udp::endpoint, std::shared_ptr<RelayAllocation>> allocations;
  std::map<std::string, size_t, std::less<>> per_owner;
  Bytes rx = NewBatchBuffer();  // one receive batch (1 MiB)
  Bytes tx;

  TimePoint Now() const { return clock->Now(); }

  std::string Owner(std::string_view username) const {
    return config.owner ? config.owner(username) : std::string(username);
  }

  // --- loops -------------------------------------------------------------

  static asio::awaitable<void> ListenLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec] = co_await self->listen.async_wait(udp::socket::wait_read, kUse);
      if (self->closed || ec == asio::error::operation_aborted) co_return;
      self->Drain(
          self->listen, [&] { return self->closed; },
          [&](ByteView data, const udp::endpoint& from) { self->OnClientPacket(data, from); });
    }
  }

  static asio::awaitable<void> RelayLoop(std::shared_ptr<Impl> self, std::shared_ptr<RelayAllocation> a) {
    for (;;) {
      auto [ec] = co_await a->socket.async_wait(udp::socket::wait_read, kUse);
      if (a->closed || self->closed || ec == asio::error::operation_aborted) co_return;
      self->Drain(
          a->socket, [&] { return a->closed; },
          [&](ByteView data, const udp::endpoint& from) { self->OnPeerPacket(*a, data, from); });
    }
  }

  // Hands each datagram waiting on `sock` (up to kReadBurst) to `on`; a
  // packet that makes our code throw costs that packet only.
  template <class Closed, class On>
  void Drain(udp::socket& sock, Closed closed, On on) {
    DrainDatagrams(sock.native_handle(), rx, kReadBurst, closed,
                   [&](ByteView data, const udp::endpoint& from) { Guarded([&] { on(data, from); }); });
  }

  static asio::awaitable<void> SweepLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      self->sweep_timer.expires_after(self->config.sweep_interval);
      (void)co_await self->sweep_timer.async_wait(kUse);
      if (self->closed) co_return;
      self->Sweep();
    }
  }

  // A packet that makes our code throw costs that packet only.
  template <class F>
  void Guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log::Printf("turn: packet dropped: {}", e.what());
    }
  }

  void Spawn(asio::awaitable<void> task, const char* what) {
    asio::co_spawn(strand, std::move(task), [what](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::Printf("turn: {} failed: {}", what, ex.what());
      }
    });
  }

  // --- sending -----------------------------------------------------------

  void SendTo(udp::socket& s, ByteView data, const udp::endpoint& to) {
    boost::system::error_code ec;
    s.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);  // a full buffer drops the datagram, as UDP may
  }

  Builder Start(Class cls, const Message& req) {
    Builder b(cls, req.Method(), req.Transaction());
    if (!config.software.empty()) b.AddText(attr::kSoftware, config.software);
    return b;
  }

  void Finish(Builder& b, const udp::endpoint& to, const Key* key) {
    if (key) b.AddIntegrity(*key);
    b.AddFingerprint();
    SendTo(listen, b.Data(), to);
  }

  void ReplyError(const Message& req, const udp::endpoint& to, int code, const Key* key) {
    Builder b = Start(Class::kError, req);
    b.AddErrorCode(code, stun::ReasonPhrase(code));
    Finish(b, to, key);
  }

  // 401 and 438 carry a realm and a fresh nonce, never MESSAGE-INTEGRITY.
  void Challenge(const Message& req, const udp::endpoint& to, int code) {
    Builder b = Start(Class::kError, req);
    b.AddErrorCode(code, stun::ReasonPhrase(code))
        .AddText(attr::kRealm, config.realm)
        .AddText(attr::kNonce, nonces->New());
    Finish(b, to, nullptr);
  }

  // --- the long-term credential mechanism (RFC 8489, receiving a request) --

  std::optional<Auth> Authenticate(const Message& m, const udp::endpoint& from) {
    if (!m.HasIntegrity()) {
      Challenge(m, from, 401);
      return std::nullopt;
    }
    auto user = m.GetText(attr::kUsername);
    auto realm = m.GetText(attr::kRealm);
    auto nonce = m.GetText(attr::kNonce);
    if (!user || !realm || !nonce || user->size() > kMaxUsername) {
      ReplyError(m, from, 400, nullptr);
      return std::nullopt;
    }
    if (!nonces->Valid(*nonce)) {
      Challenge(m, from, 438);
      return std::nullopt;
    }
    // A credential this 5-tuple's allocation was used with is checked with
    // the key the allocation keeps, not asked of the callback again: the
    // allocation's lifetime, not the credential's, decides how long it may
    // be refreshed and used.
    if (*realm == config.realm) {
      if (auto a = Find(from)) {
        if (const Key* known = a->KnownKey(*user)) {
          if (!m.CheckIntegrity(*known)) {
            Challenge(m, from, 401);
            return std::nullopt;
          }
          return Auth{std::string(*user), *known};
        }
      }
    }
    std::optional<std::string> password;
    if (*realm == config.realm) password = config.password(*user, *realm);
    if (!password) {
      Challenge(m, from, 401);
      return std::nullopt;
    }
    Auth auth{std::string(*user), stun::LongTermKey(*user, *realm, *password)};
    if (!m.CheckIntegrity(auth.key)) {
      Challenge(m, from, 401);
      return std::nullopt;
    }
    return auth;
  }

  // --- dispatch ----------------------------------------------------------

  void OnClientPacket(ByteView data, const udp::endpoint& from) {
    if (data.empty()) return;
    if (data[0] < 4) {
      auto m = Message::Parse(data);
      if (!m) return;
      if (m->GetClass() == Class::kRequest) {
        OnRequest(*m, from);
      } else if (m->GetClass() == Class::kIndication && m->Method() == method::kSend) {
        OnSend(*m, from);
      }
      return;
    }
    // Channel numbers 0x4000..0x7FFF all start with the bits 01.
    if ((data[0] & 0xC0) == 0x40) OnChannelData(data, from);
  }

  void OnRequest(const Message& m, const udp::endpoint& from) {
    if (m.Method() == method::kBinding) {
      const auto unknown = m.UnknownRequired({});
      if (!unknown.empty()) return ReplyUnknown(m, from, unknown, nullptr);
      Builder b = Start(Class::kSuccess, m);
      b.AddXorAddress(attr::kXorMappedAddress, ToStun(from));
      return Finish(b, from, nullptr);
    }
    static constexpr uint16_t kAllocateAttrs[] = {attr::kUsername, attr::kRealm,
                                                  attr::kNonce,    attr::kRequestedTransport,
                                                  attr::kLifetime, attr::kRequestedAddressFamily,
                                                  attr::kEvenPort, attr::kReservationToken};
    static constexpr uint16_t kRefreshAttrs[] = {attr::kUsername, attr::kRealm, attr::kNonce, attr::kLifetime,
                                                 attr::kRequestedAddressFamily};
    static constexpr uint16_t kPermissionAttrs[] = {attr::kUsername, attr::kRealm, attr::kNonce, attr::kXorPeerAddress};
    static constexpr uint16_t kChannelAttrs[] = {attr::kUsername, attr::kRealm, attr::kNonce, attr::kXorPeerAddress,
                                                 attr::kChannelNumber};
    std::span<const uint16_t> known;
    switch (m.Method()) {
      case method::kAllocate:
        known = kAllocateAttrs;
        break;
      case method::kRefresh:
        known = kRefreshAttrs;
        break;
      case method::kCreatePermission:
        known = kPermissionAttrs;
        break;
      case method::kChannelBind:
        known = kChannelAttrs;
        break;
      default:
        return ReplyError(m, from, 400, nullptr);
    }
    auto auth = Authenticate(m, from);
    if (!auth) return;
    const auto unknown = m.UnknownRequired(known);
    if (!unknown.empty()) return ReplyUnknown(m, from, unknown, &auth->key);
    switch (m.Method()) {
      case method::kAllocate:
        return OnAllocate(m, from, *auth);
      case method::kRefresh:
        return OnRefresh(m, from, *auth);
      case method::kCreatePermission:
        return OnCreatePermission(m, from, *auth);
      case method::kChannelBind:
        return OnChannelBind(m, from, *auth);
    }
  }

  void ReplyUnknown(const Message& m, const udp::endpoint& from, const std::vector<uint16_t>& unknown, const Key* key) {
    Builder b = Start(Class::kError, m);
    b.AddErrorCode(420, stun::ReasonPhrase(420)).AddUnknownAttributes(unknown);
    Finish(b, from, key);
  }

  // The live allocation of a client's 5-tuple; an expired one is removed.
  std::shared_ptr<RelayAllocation> Find(const udp::endpoint& client) {
    auto it = allocations.find(client);
    if (it == allocations.end()) return nullptr;
    if (it->second->expires <= Now()) {
      Delete(it->second);
      return nullptr;
    }
    return it->second;
  }

  void Delete(const std::shared_ptr<RelayAllocation>& a) {
    if (a->closed) return;
    a->closed = true;
    boost::system::error_code ec;
    a->socket.close(ec);
    ports.Release(a->relay_port);
    auto u = per_owner.find(a->owner);
    if (u != per_owner.end() && --u->second == 0) per_owner.erase(u);
    allocations.erase(a->client);
    count.store(allocations.size());
  }

  // RFC 8656 §7.2 step 9 / §7.3: the requested lifetime within
  // [default, max], the default when none is asked for.
  std::chrono::seconds Lifetime(const Message& m) const {
    auto req = m.GetLifetime();
    if (!req) return config.default_lifetime;
    return std::clamp(std::chrono::seconds(*req), config.default_lifetime, config.max_lifetime);
  }

  uint32_t Remaining(const RelayAllocation& a) const {
    return static_cast<uint32_t>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(a.expires - Now()).count()));
  }

  void AllocateSuccess(const Message& m, const udp::endpoint& from, const RelayAllocation& a, const Key& key) {
    Builder b = Start(Class::kSuccess, m);
    b.AddXorAddress(attr::kXorRelayedAddress, {public_ip, a.relay_port})
        .AddLifetime(Remaining(a))
        .AddXorAddress(attr::kXorMappedAddress, ToStun(from));
    if (a.reservation) b.Add(attr::kReservationToken, *a.reservation);
    Finish(b, from, &key);
  }

  void OnAllocate(const Message& m, const udp::endpoint& from, const Auth& auth) {
    if (auto existing = Find(from)) {
      // A retransmitted Allocate gets the same answer (RFC 8656 §7.2).
      if (existing->allocate_tid == m.Transaction() && existing->made_with.username == auth.username) {
        return AllocateSuccess(m, from, *existing, auth.key);
      }
      return ReplyError(m, from, 437, &auth.key);
    }
    auto transport = m.GetRequestedTransport();
    if (!transport) return ReplyError(m, from, 400, &auth.key);
    if (*transport != stun::kTransportUdp) return ReplyError(m, from, 442, &auth.key);
    if (auto family = m.Find(attr::kRequestedAddressFamily)) {
      if (family->size() != 4 || (*family)[0] != 0x01) return ReplyError(m, from, 440, &auth.key);
    }
    // EVEN-PORT asks for an even relay port, with the R bit also to keep the
    // next port for a later Allocate that names the RESERVATION-TOKEN we
    // hand out (RFC 8656 §7.2: both together are a bad request).
    bool even = false, reserve = false;
    if (auto ep = m.Find(attr::kEvenPort)) {
      if (ep->empty() || m.Has(attr::kReservationToken)) return ReplyError(m, from, 400, &auth.key);
      even = true;
      reserve = ((*ep)[0] & 0x80) != 0;
    }
    std::string owner = Owner(auth.username);
    auto u = per_owner.find(owner);
    if (u != per_owner.end() && u->second >= config.max_allocations_per_owner) {
      limits::Refused(limits::Refusal::kTurnAllocationsPerKey);
      return ReplyError(m, from, 486, &auth.key);
    }
    // Every relay socket is a descriptor: a reservation holds one as an
    // allocation does, and taking a reserved port adds none.
    const size_t needed = m.Has(attr::kReservationToken) ? 0 : reserve ? 2 : 1;
    if (allocations.size() + ports.Reservations() + needed > config.max_allocations) {
      limits::Refused(limits::Refusal::kTurnAllocations);
      return ReplyError(m, from, 508, &auth.key);
    }

    auto a = std::make_shared<RelayAllocation>(io, config.max_permissions_per_allocation,
                                               config.max_channels_per_allocation);
    if (auto token = m.Find(attr::kReservationToken)) {
      auto port = ports.Take(*token, a->socket, Now());
      if (!port) return ReplyError(m, from, 508, &auth.key);
      a->relay_port = *port;
    } else {
      auto opened = ports.Open(a->socket, even, reserve, Now());
      if (!opened) {
        limits::Refused(limits::Refusal::kTurnAllocations);
        return ReplyError(m, from, 508, &auth.key);
      }
      a->relay_port = opened->port;
      a->reservation = opened->token;
    }
    a->client = from;
    a->owner = std::move(owner);
    a->made_with = auth;
    a->allocate_tid = m.Transaction();
    a->expires = Now() + Lifetime(m);
    allocations[from] = a;
    ++per_owner[a->owner];
    count.store(allocations.size());
    Spawn(RelayLoop(shared_from_this(), a), "relay loop");
    AllocateSuccess(m, from, *a, auth.key);
  }

  // An allocation's requests must come with a credential of its owner.
  std::shared_ptr<RelayAllocation> Owned(const Message& m, const udp::endpoint& from, const Auth& auth) {
    auto a = Find(from);
    if (!a) {
      ReplyError(m, from, 437, &auth.key);
      return nullptr;
    }
    if (!a->KnownKey(auth.username)) {
      if (Owner(auth.username) != a->owner) {
        ReplyError(m, from, 441, &auth.key);
        return nullptr;
      }
      a->latest = auth;
    }
    return a;
  }

  void OnRefresh(const Message& m, const udp::endpoint& from, const Auth& auth) {
    auto a = Owned(m, from, auth);
    if (!a) return;
    if (auto family = m.Find(attr::kRequestedAddressFamily)) {
      if (family->size() != 4 || (*family)[0] != 0x01) return ReplyError(m, from, 443, &auth.key);
    }
    if (m.GetLifetime() == 0u) {
      Delete(a);
    } else {
      a->expires = Now() + Lifetime(m);
    }
    Builder b = Start(Class::kSuccess, m);
    b.AddLifetime(a->closed ? 0 : Remaining(*a));
    Finish(b, from, &auth.key);
  }

  // 403 for a peer the policy refuses (counted), 443 for one the IPv4
  // relay cannot reach; 0 when the peer is fine. The policy goes first: an
  // IPv6 form of a refused IPv4 address is refused as that address is.
  int PeerCheck(const stun::Endpoint& peer) const {
    if (!policy.Allowed(peer.ip, peer.port)) {
      limits::Refused(limits::Refusal::kTurnPeerDenied);
      return 403;
    }
    if (!peer.ip.is_v4()) return 443;
    return 0;
  }

  void OnCreatePermission(const Message& m, const udp::endpoint& from, const Auth& auth) {
    auto a = Owned(m, from, auth);
    if (!a) return;
    auto peers = m.GetXorPeerAddresses();
    if (!peers || peers->empty()) return ReplyError(m, from, 400, &auth.key);
    std::vector<asio::ip::address> ips;
    for (const auto& p : *peers) {
      if (int code = PeerCheck(p)) return ReplyError(m, from, code, &auth.key);
      ips.push_back(p.ip);
    }
    if (!a->tables.Permit(ips, Now())) return ReplyError(m, from, 508, &auth.key);
    Builder b = Start(Class::kSuccess, m);
    Finish(b, from, &auth.key);
  }

  void OnChannelBind(const Message& m, const udp::endpoint& from, const Auth& auth) {
    auto a = Owned(m, from, auth);
    if (!a) return;
    auto channel = m.GetChannelNumber();
    auto peer = m.GetXorAddress(attr::kXorPeerAddress);
    if (!channel || *channel < stun::kMinChannel || *channel > stun::kMaxChannel || !peer) {
      return ReplyError(m, from, 400, &auth.key);
    }
    if (int code = PeerCheck(*peer)) return ReplyError(m, from, code, &auth.key);
    switch (a->tables.Bind(*channel, *peer, Now())) {
      case PermissionTable::BindResult::kConflict:
        return ReplyError(m, from, 400, &auth.key);
      case PermissionTable::BindResult::kFull:
        return ReplyError(m, from, 508, &auth.key);
      case PermissionTable::BindResult::kOk:
        break;
    }
    Builder b = Start(Class::kSuccess, m);
    Finish(b, from, &auth.key);
  }

  // Send indications are not authenticated; only a permitted peer of the
  // sender's own allocation is reached.
  void OnSend(const Message& m, const udp::endpoint& from) {
    static constexpr uint16_t kKnown[] = {attr::kXorPeerAddress, attr::kData, attr::kDontFragment};
    if (!m.UnknownRequired(kKnown).empty()) return;
    auto a = Find(from);
    auto peer = m.GetXorAddress(attr::kXorPeerAddress);
    auto data = m.Find(attr::kData);
    if (!a || !peer || !data || PeerCheck(*peer) != 0 || !a->tables.Permitted(peer->ip, Now())) return;
    relayed_bytes.Inc(data->size());
    SendTo(a->socket, *data, ToUdp(*peer));
  }

  void OnChannelData(ByteView packet, const udp::endpoint& from) {
    auto cd = stun::ParseChannelData(packet);
    if (!cd) return;
    auto a = Find(from);
    if (!a) return;
    auto peer = a->tables.ChannelPeer(cd->channel, Now());
    if (!peer) return;
    relayed_bytes.Inc(cd->data.size());
    SendTo(a->socket, cd->data, ToUdp(*peer));
  }

  // A datagram from a peer reaches the client only through a permission:
  // as ChannelData when the peer has a channel, else as a Data indication.
  void OnPeerPacket(RelayAllocation& a, ByteView data, const udp::endpoint& from) {
    const TimePoint now = Now();
    if (a.expires <= now || !a.tables.Permitted(from.address(), now)) return;
    const stun::Endpoint peer = ToStun(from);
    if (auto channel = a.tables.PeerChannel(peer, now)) {
      tx.clear();
      stun::AppendChannelData(tx, *channel, data);
      relayed_bytes.Inc(data.size());
      return SendTo(listen, tx, a.client);
    }
    if (data.size() > kMaxUdp - kDataIndicationOverhead) return;
    relayed_bytes.Inc(data.size());
    stun::TransactionId tid;
    for (auto& b : tid) b = static_cast<uint8_t>(rng());
    Builder b(Class::kIndication, method::kData, tid);
    b.AddXorAddress(attr::kXorPeerAddress, peer).Add(attr::kData, data);
    SendTo(listen, b.Data(), a.client);
  }

  void Sweep() {
    const TimePoint now = Now();
    std::vector<std::shared_ptr<RelayAllocation>> expired;
    for (auto& [client, a] : allocations) {
      if (a->expires <= now) {
        expired.push_back(a);
      } else {
        a->tables.Sweep(now);
      }
    }
    for (auto& a : expired) Delete(a);
    ports.Sweep(now);
  }

  void DoClose() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    listen.close(ec);
    sweep_timer.cancel();
    std::vector<std::shared_ptr<RelayAllocation>> all;
    for (auto& [client, a] : allocations) all.push_back(a);
    for (auto& a : all) Delete(a);
    ports.CloseReservations();
  }
};

Result<std::unique_ptr<Server>> Server::Create(asio::io_context& io, Config config) {
  auto bad = [](std::string text) { return Error::Of(kErrConfig, "turn: " + text); };
  boost::system::error_code ec;
  const auto public_ip = asio::ip::make_address(config.public_host, ec);
  if (ec || !public_ip.is_v4())
    return bad(fmt::format("public host {} is not an IPv4 address", log::Quote(config.public_host)));
  const auto relay_ip = asio::ip::make_address(config.relay_host, ec);
  if (ec || !relay_ip.is_v4())
    return bad(fmt::format("relay host {} is not an IPv4 address", log::Quote(config.relay_host)));
  const auto listen_ip = asio::ip::make_address(config.listen_host, ec);
  if (ec) return bad(fmt::format("listen host {} is not an IP address", log::Quote(config.listen_host)));
  if (config.min_port == 0 || config.max_port == 0) return bad("relay port bounds must not be zero");
  if (config.min_port > config.max_port)
    return bad(fmt::format("relay port range {}-{} is empty", config.min_port, config.max_port));
  if (config.realm.empty()) return bad("empty realm");
  if (!config.password) return bad("no password callback");
  if (config.max_allocations == 0 || config.max_allocations_per_owner == 0 ||
      config.max_permissions_per_allocation == 0 || config.max_channels_per_allocation == 0) {
    return bad("quotas must be positive");
  }
  if (config.default_lifetime.count() <= 0 || config.max_lifetime < config.default_lifetime ||
      config.nonce_lifetime.count() <= 0 || config.sweep_interval.count() <= 0) {
    return bad("lifetimes must be positive, the maximum at least the default");
  }

  auto impl = std::make_shared<Impl>(io, std::move(config), relay_ip.to_v4(), public_ip.to_v4());
  impl->clock = impl->config.clock ? impl->config.clock : &SystemClock::Instance();
  auto nonces = Nonces::Create(*impl->clock, impl->config.nonce_lifetime);
  if (!nonces) return nonces.error();
  impl->nonces = std::move(*nonces);
  const udp::endpoint at(listen_ip, impl->config.listen_port);
  impl->listen.open(at.protocol(), ec);
  if (!ec) impl->listen.bind(at, ec);
  if (!ec) impl->listen.non_blocking(true, ec);
  if (ec) return Error::Msg("listen UDP: " + ec.message());
  impl->port = impl->listen.local_endpoint(ec).port();

  impl->Spawn(Impl::ListenLoop(impl), "listen loop");
  impl->Spawn(Impl::SweepLoop(impl), "sweep");
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Close(); }

uint16_t Server::Port() const { return impl_->port; }

size_t Server::Allocations() const { return impl_->count.load(); }

uint64_t Server::RelayedBytes() const { return impl_->relayed_bytes.Value(); }

void Server::Close() {
  auto impl = impl_;
  if (impl->io.stopped() || impl->strand.running_in_this_thread()) {
    impl->DoClose();
    return;
  }
  std::promise<void> done;
  asio::post(impl->strand, [&] {
    impl->DoClose();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace kestrune::turnserver
