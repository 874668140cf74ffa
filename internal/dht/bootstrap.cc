/*
 * Dials a list of peers concurrently, waits until the dials end or a time limit passes, and
 * succeeds if at least one connected. Bootstrap spawns a coroutine on a new strand, which starts
 * one DialOne per address. They share a Tally, whose timer the last DialOne cancels to wake the
 * waiting coroutine.
 */
#include "internal/dht/bootstrap.h"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/log/log.h"
#include "lib/p2p/async.h"

namespace kestrune::dht {
namespace {

namespace asio = boost::asio;

struct Tally {
  explicit Tally(const p2p::Strand& s) : done(s) {}
  size_t pending = 0;
  size_t connected = 0;
  asio::steady_timer done;  // cancelled when the last dial ends
};

p2p::Task<void> DialOne(p2p::Host& host, std::shared_ptr<Tally> tally, p2p::Multiaddr addr, p2p::Duration timeout) {
  auto info = p2p::AddrInfo::FromP2pAddr(addr);
  if (!info) {
    log::Printf("gossip bootstrap: bad multiaddr {}: {}", addr.ToString(), info.error().Text());
  } else {
    Status st = co_await host.Connect(std::move(*info), timeout);
    if (st) ++tally->connected;
    else log::Printf("gossip bootstrap: dial {}: {}", addr.ToString(), st.error().Text());
  }
  // Reached after a bad address or a failed dial too; otherwise the count would not get to zero
  // and the waiter would sit out its whole limit.
  if (--tally->pending == 0) tally->done.cancel();
}

}  // namespace

p2p::Task<Status> Bootstrap(p2p::Host& host, std::vector<p2p::Multiaddr> addrs, p2p::Duration timeout) {
  if (addrs.empty()) co_return Ok();
  p2p::Strand strand = asio::make_strand(host.IoContext());
  auto tally = std::make_shared<Tally>(strand);
  tally->pending = addrs.size();
  // Everything below runs on `strand`, so the tally needs no lock.
  auto run = [](p2p::Host& h, std::shared_ptr<Tally> t, std::vector<p2p::Multiaddr> list,
                p2p::Duration limit) -> p2p::Task<size_t> {
    auto ex = co_await asio::this_coro::executor;
    for (auto& a : list) asio::co_spawn(ex, DialOne(h, t, std::move(a), limit), p2p::LogFailure{"bootstrap dial"});
    // Checked before waiting because a cancel that comes while nothing waits on the timer wakes
    // nobody.
    while (t->pending > 0) {
      // One second beyond the dials' own limit: with the default 15 seconds the wait ends after
      // 16.
      t->done.expires_after(limit + std::chrono::seconds(1));
      auto [ec] = co_await t->done.async_wait(p2p::kUse);
      if (!ec) break;  // the dials outlived their own deadline; give up on them
    }
    co_return t->connected;
  };
  auto op = asio::co_spawn(strand, run(host, tally, std::move(addrs), timeout), asio::use_awaitable);
  const size_t connected = co_await std::move(op);
  if (connected == 0) co_return Error::Msg("gossip bootstrap: no peers connected");
  co_return Ok();
}

}  // namespace kestrune::dht
