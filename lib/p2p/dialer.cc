#include "lib/p2p/dialer.h"

#include <boost/asio/co_spawn.hpp>

#include "lib/p2p/async.h"

namespace kestrune::p2p {

using tcp = asio::ip::tcp;

// One dial and the callers waiting for it. The deadline is read by the
// attempts on their own strands; the rest lives on the dialer's strand.
struct Dialer::Pending {
  std::atomic<int64_t> deadline_ns{0};  // the latest caller's, capped
  TimePoint cap;
  bool done = false;
  ConnResult result = Error(kErrTimeout);
  std::vector<asio::steady_timer*> waiters;

  TimePoint Deadline() const { return FromNs(deadline_ns.load()); }
  void Extend(TimePoint caller_deadline) {
    const TimePoint d = std::min(caller_deadline, cap);
    if (d > Deadline()) deadline_ns = ToNs(d);
  }
};

Dialer::Dialer(asio::io_context& ioc, PeerStore& peers, UpgradeParams params, Duration dial_timeout, Adopt adopt)
    : ioc_(ioc),
      peers_(peers),
      params_(std::move(params)),
      dial_timeout_(dial_timeout),
      adopt_(std::move(adopt)),
      strand_(asio::make_strand(ioc)) {}

Dialer::~Dialer() = default;

Task<Dialer::ConnResult> Dialer::Dial(PeerId peer, std::vector<Multiaddr> addrs, TimePoint deadline) {
  auto joined = asio::co_spawn(strand_, Join(std::move(peer), std::move(addrs), deadline), asio::use_awaitable);
  co_return co_await std::move(joined);
}

Task<Dialer::ConnResult> Dialer::Join(PeerId peer, std::vector<Multiaddr> addrs, TimePoint deadline) {
  std::shared_ptr<Pending> pd;
  if (auto it = pending_.find(peer); it != pending_.end()) {
    pd = it->second;
    pd->Extend(deadline);
  } else {
    pd = std::make_shared<Pending>();
    pd->cap = SteadyClock::now() + dial_timeout_;
    pd->Extend(deadline);
    pending_.emplace(peer, pd);
    // The dial may run to its end inside this call (no address to try), and
    // take its entry out of pending_ again.
    asio::co_spawn(strand_, Run(peer, std::move(addrs), pd), LogFailure{"dial"});
  }
  asio::steady_timer wait(strand_);
  wait.expires_at(deadline);
  pd->waiters.push_back(&wait);
  while (!pd->done && SteadyClock::now() < deadline) co_await wait.async_wait(kUse);
  std::erase(pd->waiters, &wait);
  if (pd->done) co_return pd->result;
  co_return Error(kErrTimeout).Wrap("dial " + peer.ToString());
}

Task<void> Dialer::Run(PeerId peer, std::vector<Multiaddr> addrs, std::shared_ptr<Pending> pd) {
  ConnResult r = Error(kErrTimeout);
  try {
    r = co_await DialAddrs(peer, std::move(addrs), pd);
  } catch (...) {
    r = Error::Msg("dial " + peer.ToString() + ": " + DescribeException(std::current_exception()));
  }
  // Back on strand_: settle the callers still waiting.
  pd->done = true;
  pd->result = std::move(r);
  for (auto* w : pd->waiters) w->cancel();
  if (auto it = pending_.find(peer); it != pending_.end() && it->second == pd) pending_.erase(it);
}

Task<Dialer::ConnResult> Dialer::DialAddrs(const PeerId& peer, std::vector<Multiaddr> addrs,
                                           std::shared_ptr<Pending> pd) {
  // The given addresses first: the peer store may hold others it prefers.
  for (auto& a : peers_.Addrs(peer))
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(std::move(a));
  if (addrs.empty()) co_return Error(kErrNoAddresses).Wrap("dial " + peer.ToString());
  Error last = Error(kErrNoAddresses);
  for (const auto& addr : addrs) {
    auto target = addr.SplitP2p().first.Tcp();
    if (!target) continue;
    if (SteadyClock::now() >= pd->Deadline()) co_return Error(kErrTimeout).Wrap("dial " + peer.ToString());
    Strand strand = asio::make_strand(ioc_);
    auto attempt = asio::co_spawn(strand, DialOne(strand, peer, *target, pd), asio::use_awaitable);
    auto r = co_await std::move(attempt);
    if (r) co_return r;
    last = r.error();
    if (last.Is(kErrResourceLimit) || last.Is(kErrHostClosed)) break;  // another address would not help
  }
  co_return last.Wrap("dial " + peer.ToString());
}

// Resolves, connects and upgrades one address, on the strand the new
// connection will keep.
Task<Dialer::ConnResult> Dialer::DialOne(Strand strand, PeerId peer, TcpTarget target, std::shared_ptr<Pending> pd) {
  tcp::socket socket(strand);
  tcp::resolver resolver(strand);
  Watchdog watchdog(strand, [pd] { return pd->Deadline(); }, [&] {
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto timed_out = [&] { return SteadyClock::now() >= pd->Deadline(); };

  const std::string port = std::to_string(target.port);
  boost::system::error_code ec;
  tcp::resolver::results_type results;
  if (target.family == 0) {
    auto [e, r] = co_await resolver.async_resolve(target.host, port, kUse);
    ec = e;
    results = std::move(r);
  } else {
    const tcp protocol = target.family == 6 ? tcp::v6() : tcp::v4();
    auto [e, r] = co_await resolver.async_resolve(protocol, target.host, port, kUse);
    ec = e;
    results = std::move(r);
  }
  if (timed_out()) co_return Error(kErrTimeout);
  if (ec) co_return Error::Msg("resolve: " + ec.message());
  ec = asio::error::host_not_found;
  for (const auto& entry : results) {
    if (timed_out()) co_return Error(kErrTimeout);
    boost::system::error_code ignored;
    socket.close(ignored);
    const tcp::endpoint endpoint = entry.endpoint();
    auto [e] = co_await socket.async_connect(endpoint, kUse);
    ec = e;
    if (!ec) break;
  }
  if (timed_out()) co_return Error(kErrTimeout);
  if (ec) co_return Error::Msg("connect: " + ec.message());
  socket.set_option(tcp::no_delay(true), ec);

  UpgradeParams params = params_;
  params.initiator = true;
  params.expected_peer = peer;
  auto up = co_await Upgrade(socket, params);
  if (timed_out() && !up) co_return Error(kErrTimeout);
  watchdog.Disarm();
  if (!up) co_return up.error();
  co_return adopt_(std::move(strand), std::move(socket), std::move(*up));
}

}  // namespace kestrune::p2p
