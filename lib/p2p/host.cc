#include "lib/p2p/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "lib/limits/refusals.h"
#include "lib/log/log.h"
#include "lib/p2p/async.h"
#include "lib/p2p/connection.h"
#include "lib/p2p/dialer.h"
#include "lib/p2p/identify_service.h"
#include "lib/p2p/ping.h"
#include "lib/p2p/streams.h"
#include "lib/p2p/upgrader.h"

namespace kestrune::p2p {

using tcp = asio::ip::tcp;
using ConnPtr = std::shared_ptr<Connection>;

namespace {

// Time Close gives connections to flush their go-away before it stops the
// io_context under whatever still waits.
constexpr auto kCloseWait = std::chrono::milliseconds(2500);

Multiaddr EndpointAddr(const tcp::endpoint& ep) {
  auto m = Multiaddr::FromTcp(ep.address().to_string(), ep.port());
  return m ? *m : Multiaddr();
}

}  // namespace

// The host keeps the registry of connections, the limits, the handler table,
// the listeners and the threads; the connections, the dialer and the
// identify service do the rest.
struct Host::Impl final : ConnectionOwner {
  Impl(HostConfig cfg, PublicKey public_key)
      : ioc_owner(std::make_unique<asio::io_context>()),
        ioc(*ioc_owner),
        config(std::move(cfg)),
        id(PeerId::FromPublicKey(public_key)),
        noise_static(noise::X25519Keypair::Generate()),
        host_strand(asio::make_strand(ioc)),
        peerstore(config.clock ? *config.clock : SystemClock::Instance()),
        budget(config.max_streams) {
    conn_config.keepalive_interval = config.keepalive_interval;
    conn_config.max_streams = config.max_streams_per_connection;
    UpgradeParams params;
    params.identity = &config.identity;
    params.static_key = &noise_static;
    dialer.emplace(ioc, peerstore, params, config.dial_timeout,
                   [this](Strand strand, tcp::socket socket, Upgraded up) {
                     return Adopt(std::move(strand), std::move(socket), std::move(up), true);
                   });
    identify.emplace(ioc, peerstore,
                     IdentifyService::Options{
                         .public_key = std::move(public_key),
                         .agent_version = config.agent_version,
                         .timeout = config.negotiate_timeout,
                         .cleanup_interval = config.peerstore_cleanup_interval,
                         .listen_addrs = [this] { return Addrs(); },
                         .protocols = [this] { return handlers.Protocols(); },
                         .connections = [this] { return AllConnections(); },
                         .on_identified = [this](const PeerId& p) { NotifyIdentified(p); },
                     });
  }

  // Tears down in an order Asio accepts: objects that hold executors or
  // timers first, then the io_context (which destroys parked coroutine
  // frames while the rest of this object is still alive).
  ~Impl() override {
    stopping = true;
    listeners.clear();
    {
      std::lock_guard lock(mu);
      conns.clear();
    }
    dialer.reset();
    identify.reset();
    host_strand.reset();
    ioc_owner.reset();
  }

  // --- ConnectionOwner
  void OnInboundStream(std::shared_ptr<StreamImpl> s) override {
    const Strand& ex = s->Conn().Executor();
    asio::co_spawn(ex, ServeInboundStream(std::move(s), handlers, config.negotiate_timeout), LogFailure{"stream"});
  }

  void OnConnectionClosed(const ConnPtr& c) override {
    bool last = false;
    {
      std::lock_guard lock(mu);
      auto it = conns.find(c->RemotePeer());
      if (it == conns.end()) return;
      const size_t before = it->second.size();
      std::erase(it->second, c);
      conn_count -= before - it->second.size();
      if (before != it->second.size() && !c->Initiator()) --inbound_count;
      if (it->second.empty()) {
        conns.erase(it);
        last = true;
      }
    }
    if (last) peerstore.UpdateAllAddrs(c->RemotePeer(), kRecentlyConnectedAddrTtl);
  }

  bool Stopping() const override { return stopping; }

  void NotifyIdentified(const PeerId& peer) {
    std::vector<std::shared_ptr<const Host::PeerListener>> copy;
    {
      std::lock_guard lock(listeners_mu);
      for (const auto& [h, l] : peer_listeners) copy.push_back(l);
    }
    for (const auto& l : copy) (*l)(peer);
  }

  // --- Registry
  // Makes an upgraded socket a registered, running connection, or refuses it
  // (closing it) when a limit is reached or the host is closed.
  // `upgrade_slot`: the connection held one of the upgrade slots, which
  // becomes its place among the connections.
  Result<ConnPtr> Adopt(Strand strand, tcp::socket socket, Upgraded up, bool initiator, bool upgrade_slot = false) {
    auto c = std::make_shared<Connection>(*this, budget, conn_config, std::move(strand), std::move(socket),
                                          std::move(up), initiator);
    Status refused = Ok();
    {
      std::lock_guard lock(mu);
      if (upgrade_slot) --upgrading;
      if (closed) refused = Error(kErrHostClosed);
      else if (conn_count >= config.max_connections || (!initiator && inbound_count >= MaxInbound())) {
        refused = Error(kErrResourceLimit).Wrap("connections");
        limits::Refused(limits::Refusal::kP2pConnections);
      } else if (conns[c->RemotePeer()].size() >= config.max_connections_per_peer) {
        refused = Error(kErrResourceLimit).Wrap("connections per peer");
      }
      if (refused) {
        conns[c->RemotePeer()].push_back(c);
        ++conn_count;
        if (!initiator) ++inbound_count;
      }
    }
    if (!refused) {
      // Outside the lock: closing tells OnConnectionClosed, which takes it.
      c->Close(refused.error(), true);
      return refused.error();
    }
    peerstore.SetPublicKey(c->RemotePeer(), c->RemoteKey());
    if (initiator) peerstore.AddAddrs(c->RemotePeer(), {c->RemoteAddr()}, kPermanentAddrTtl);
    c->Start();
    identify->OnConnected(c);
    return c;
  }

  ConnPtr BestConn(const PeerId& peer) const {
    std::lock_guard lock(mu);
    auto it = conns.find(peer);
    if (it == conns.end()) return nullptr;
    for (const auto& c : it->second)
      if (c->Usable()) return c;
    return nullptr;
  }

  std::vector<ConnPtr> AllConnections() const {
    std::lock_guard lock(mu);
    std::vector<ConnPtr> all;
    for (const auto& [p, v] : conns) all.insert(all.end(), v.begin(), v.end());
    return all;
  }

  Task<Result<ConnPtr>> GetOrDial(PeerId peer, std::vector<Multiaddr> addrs, TimePoint deadline) {
    if (peer == id) co_return Error::Msg("dial to self attempted");
    {
      std::lock_guard lock(mu);
      if (closed) co_return Error(kErrHostClosed);
    }
    if (auto c = BestConn(peer)) co_return c;
    co_return co_await dialer->Dial(std::move(peer), std::move(addrs), deadline);
  }

  // --- Listeners
  // A listening socket and the pause between failed accepts.
  struct Listener {
    explicit Listener(const Strand& s) : acceptor(s), pause(s) {}
    tcp::acceptor acceptor;
    asio::steady_timer pause;
  };

  Task<void> AcceptLoop(Listener& l) {
    // A failed accept (out of descriptors, most often) fails again at once
    // while the connection waits in the backlog: wait before the next try,
    // from 5 ms doubling up to 1 s, and not at all after a success.
    constexpr Duration kFirstPause = std::chrono::milliseconds(5);
    constexpr Duration kMaxPause = std::chrono::seconds(1);
    Duration pause{0};
    for (;;) {
      Strand strand = asio::make_strand(ioc);
      auto [ec, socket] = co_await l.acceptor.async_accept(strand, kUse);
      if (ec) {
        if (ec == asio::error::operation_aborted || !l.acceptor.is_open()) co_return;
        pause = pause.count() == 0 ? kFirstPause : std::min(2 * pause, kMaxPause);
        log::Printf("p2p: accept: {} (next try in {} ms)", ec.message(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
        l.pause.expires_after(pause);
        (void)co_await l.pause.async_wait(kUse);
        if (!l.acceptor.is_open()) co_return;
        continue;
      }
      pause = Duration{0};
      {
        // Upgrades in progress count: a flood of TCP connections that never
        // finish their handshake must not get past the limit.
        std::lock_guard lock(mu);
        if (closed) co_return;
        if (conn_count + upgrading >= config.max_connections || inbound_count + upgrading >= MaxInbound()) {
          limits::Refused(limits::Refusal::kP2pConnections);
          continue;  // dropped: the socket closes
        }
        ++upgrading;
      }
      asio::co_spawn(strand, HandleInbound(strand, std::move(socket)), LogFailure{"inbound upgrade"});
    }
  }

  // Holds one of the upgrade slots taken by the accept loop until the
  // upgrade ends, however it ends.
  class UpgradeSlot {
   public:
    explicit UpgradeSlot(Impl& h) : h_(&h) {}
    ~UpgradeSlot() {
      if (h_ == nullptr) return;
      std::lock_guard lock(h_->mu);
      --h_->upgrading;
    }
    UpgradeSlot(const UpgradeSlot&) = delete;
    UpgradeSlot& operator=(const UpgradeSlot&) = delete;
    // The slot goes on with the connection (see Adopt).
    void Hand() { h_ = nullptr; }

   private:
    Impl* h_;
  };

  // The upgrade of an accepted socket, within upgrade_timeout.
  Task<void> HandleInbound(Strand strand, tcp::socket socket) {
    UpgradeSlot slot(*this);
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    UpgradeParams params;
    params.identity = &config.identity;
    params.static_key = &noise_static;
    Result<Upgraded> up = Error(kErrTimeout);
    {
      Watchdog watchdog(
          strand, [deadline = SteadyClock::now() + config.upgrade_timeout] { return deadline; },
          [&socket] {
            boost::system::error_code ignored;
            socket.close(ignored);
          });
      up = co_await Upgrade(socket, params);
    }
    if (!up) co_return;  // the socket closes with this frame
    slot.Hand();
    (void)Adopt(std::move(strand), std::move(socket), std::move(*up), false, true);
  }

  std::vector<Multiaddr> Addrs() const {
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

  // Runs the io_context on this thread until it stops. A handler that throws
  // anything at all is logged and the thread goes on serving the others.
  void RunThread() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
        log::Printf("p2p: unexpected exception: {}", DescribeException(std::current_exception()));
      }
    }
  }

  std::unique_ptr<asio::io_context> ioc_owner;
  asio::io_context& ioc;
  const HostConfig config;
  const PeerId id;
  const noise::X25519Keypair noise_static;
  std::optional<Strand> host_strand;  // the listeners'
  PeerStore peerstore;
  StreamBudget budget;
  ConnectionConfig conn_config;
  HandlerTable handlers;
  std::optional<Dialer> dialer;
  std::optional<IdentifyService> identify;
  std::atomic<bool> stopping{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Listener>> listeners;  // used on host_strand after start
  std::vector<Multiaddr> bound;

  std::mutex listeners_mu;  // guards peer_listeners
  uint64_t next_listener = 1;
  std::map<uint64_t, std::shared_ptr<const Host::PeerListener>> peer_listeners;

  mutable std::mutex mu;  // guards the registry below; never held across co_await
  std::map<PeerId, std::vector<ConnPtr>> conns;
  size_t conn_count = 0;
  size_t inbound_count = 0;  // of conn_count, the connections peers opened
  // A quarter of the connections stays for our own dials, so a flood of
  // inbound connections cannot keep this node from reaching the peers it
  // chooses (bootstrap, neighbours, homes).
  size_t MaxInbound() const { return std::max<size_t>(config.max_connections - config.max_connections / 4, 1); }
  size_t upgrading = 0;  // inbound connections accepted and not yet upgraded
  bool closed = false;
};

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
  auto pub = config.identity.GetPublic();
  if (!pub) return pub.error().Wrap("host identity");
  auto impl = std::make_unique<Impl>(std::move(config), std::move(*pub));
  Impl& h = *impl;
  for (const auto& text : h.config.listen_addrs) {
    auto m = Multiaddr::Parse(text);
    if (!m) return m.error().Wrap("listen address " + text);
    auto t = m->Tcp();
    if (!t || t->is_dns) return Error::Msg("listen address " + text + ": not an IP/TCP address");
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(t->host, ec);
    if (ec) return Error::Msg("listen address " + text + ": " + ec.message());
    auto l = std::make_unique<Impl::Listener>(*h.host_strand);
    tcp::acceptor& acc = l->acceptor;
    tcp::endpoint ep(ip, t->port);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::Msg(fmt::format("listen {}: {}", text, ec.message()));
    h.bound.push_back(EndpointAddr(acc.local_endpoint(ec)));
    h.listeners.push_back(std::move(l));
  }
  h.handlers.Set(std::string(identify::kProtocolId), h.identify->IdentifyHandler());
  h.handlers.Set(std::string(identify::kPushProtocolId), h.identify->PushHandler());
  h.handlers.Set(std::string(kPingProtocolId), ServePing);

  h.work.emplace(h.ioc.get_executor());
  for (auto& l : h.listeners) asio::co_spawn(*h.host_strand, h.AcceptLoop(*l), LogFailure{"accept loop"});
  h.identify->Start();
  const int threads = std::max(1, h.config.threads);
  for (int i = 0; i < threads; ++i) h.threads.emplace_back([&h] { h.RunThread(); });
  return std::unique_ptr<Host>(new Host(std::move(impl)));
}

const PeerId& Host::ID() const { return impl_->id; }
const PrivateKey& Host::Identity() const { return impl_->config.identity; }
std::vector<Multiaddr> Host::Addrs() const { return impl_->Addrs(); }

void Host::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  impl_->handlers.Set(protocol, std::move(handler));
  impl_->identify->PushToAll();
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  impl_->handlers.Remove(protocol);
  impl_->identify->PushToAll();
}

std::vector<std::string> Host::Protocols() const { return impl_->handlers.Protocols(); }

Task<Status> Host::Connect(AddrInfo info, Duration timeout) {
  if (!info.addrs.empty()) impl_->peerstore.AddAddrs(info.id, info.addrs, kTempAddrTtl);
  auto c = co_await impl_->GetOrDial(std::move(info.id), std::move(info.addrs), SteadyClock::now() + timeout);
  if (!c) co_return c.error();
  co_return Ok();
}

Task<Result<Stream>> Host::NewStream(PeerId peer, std::vector<std::string> protocols, Duration timeout) {
  const TimePoint deadline = SteadyClock::now() + timeout;
  auto conn = co_await impl_->GetOrDial(std::move(peer), {}, deadline);
  if (!conn) co_return conn.error();
  ConnPtr c = std::move(*conn);
  const Strand& ex = c->Executor();
  auto opened = asio::co_spawn(ex, OpenNegotiatedStream(c, std::move(protocols), deadline), asio::use_awaitable);
  co_return co_await std::move(opened);
}

uint64_t Host::AddPeerListener(PeerListener listener) {
  std::lock_guard lock(impl_->listeners_mu);
  const uint64_t h = impl_->next_listener++;
  impl_->peer_listeners.emplace(h, std::make_shared<const PeerListener>(std::move(listener)));
  return h;
}

void Host::RemovePeerListener(uint64_t handle) {
  std::lock_guard lock(impl_->listeners_mu);
  impl_->peer_listeners.erase(handle);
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
  std::vector<ConnPtr> v;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->conns.find(peer); it != impl_->conns.end()) v = it->second;
  }
  for (auto& c : v) c->Close(Error::Msg("closed by us"), true);
}

asio::io_context& Host::IoContext() { return impl_->ioc; }

void Host::Spawn(std::function<Task<void>()> task) {
  asio::co_spawn(asio::make_strand(impl_->ioc), [task = std::move(task)]() -> Task<void> { co_await task(); },
                 LogFailure{"task"});
}

void Host::RunBlocking(std::function<Task<void>()> task) {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(asio::make_strand(impl_->ioc), task(), [&done](std::exception_ptr e) {
    if (e) log::Printf("p2p: task failed: {}", DescribeException(e));
    done.set_value();
  });
  fut.wait();
}

Status Host::Close() {
  Impl& h = *impl_;
  std::vector<ConnPtr> all;
  {
    std::lock_guard lock(h.mu);
    if (h.closed) return Ok();
    h.closed = true;
    for (auto& [p, v] : h.conns) all.insert(all.end(), v.begin(), v.end());
  }
  asio::post(*h.host_strand, [&h] {
    for (auto& l : h.listeners) {
      boost::system::error_code ignored;
      l->acceptor.close(ignored);
      l->pause.cancel();
    }
  });
  h.identify->Stop();
  for (auto& c : all) c->Close(Error(kErrHostClosed), true);
  all.clear();
  h.work.reset();
  // Let connections flush their go-away; then stop whatever is still waiting
  // (stream handlers parked on long deadlines).
  const auto until = SteadyClock::now() + kCloseWait;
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
