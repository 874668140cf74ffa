#include "internal/fedpeers/manager.h"

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/limits/refusals.h"
#include "lib/log/log.h"

namespace kestrune::fedpeers {

using p2p::PeerId;
using p2p::Stream;
using p2p::Task;

struct Manager::Shared {
  p2p::Host& host;
  Store& store;
  std::string self_id;
  std::vector<std::string> self_addrs;
  const Clock& clock;
  boost::asio::thread_pool* blocking;

  std::mutex mu;  // guards fails and last
  std::map<std::string, int> fails;
  std::map<std::string, Clock::TimePoint> last;

  // Runs `fn` on the blocking pool (or here) and resumes with its result.
  template <typename Fn>
  Task<std::invoke_result_t<Fn>> OnDisk(Fn fn) {
    using R = std::invoke_result_t<Fn>;
    if (blocking == nullptr) co_return fn();
    auto task = [fn = std::move(fn)]() -> Task<R> { co_return fn(); };
    R r = co_await boost::asio::co_spawn(*blocking, std::move(task), boost::asio::use_awaitable);
    co_return r;
  }

  std::string Announce(bool want) const {
    PeerAnnounce a;
    a.peer_id = self_id;
    a.addrs = self_addrs;
    a.want = want;
    return json::Encode(a) + "\n";
  }

  // Merges an announce from `peer` into its record. Store errors leave the
  // record as it was. A peer we hold no record of gets one only while the
  // list has room: peer IDs cost nothing, and each unsolicited announce
  // would otherwise add a record (up to an announce's 64 KiB) for good.
  void Merge(const std::string& peer, const PeerAnnounce& announce) {
    auto stored = store.Get(peer);
    if (stored && !stored->has_value() && announce.want) {
      auto count = store.Count();
      if (!count || *count >= kMaxNeighbors) {
        limits::Refused(limits::Refusal::kNeighborRecords);
        return;
      }
    }
    auto next = AfterAnnounce(stored ? *stored : std::nullopt, peer, announce, clock.UnixMillis());
    if (next) {
      (void)store.Put(*next);
    } else {
      (void)store.Delete(peer);
    }
  }

  void MarkFail(const std::string& peer, const std::string& error) {
    {
      std::lock_guard lock(mu);
      ++fails[peer];
      last[peer] = clock.Now();
    }
    auto stored = store.Get(peer);
    if (!stored) return;
    if (auto next = AfterFailure(*stored, error)) (void)store.Put(*next);
  }

  void ClearFail(const std::string& peer) {
    std::lock_guard lock(mu);
    fails.erase(peer);
    last[peer] = clock.Now();
  }
};

namespace {

// One JSON line of at most kMaxAnnounce bytes (the line feed may be missing
// when the peer closed right after its JSON).
Task<Result<PeerAnnounce>> ReadAnnounce(Stream& s) {
  std::string text;
  for (;;) {
    const size_t room = kMaxAnnounce - text.size();
    if (room == 0) co_return Error::Msg("announce longer than 65536 bytes");
    auto chunk = co_await s.Read(room);
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) break;
    text.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    if (text.find('\n') != std::string::npos) break;
  }
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  auto a = json::Decode<PeerAnnounce>(text);
  if (!a) co_return a.error();
  co_return std::move(*a);
}

// Waits (briefly) for the peer's half-close, so that dropping the stream
// does not reset what it still reads.
Task<void> AwaitClose(Stream& s) {
  auto rest = co_await s.ReadAll(kMaxAnnounce);
  (void)rest;
}

// The opener's half of an exchange: our announce out, the answer back.
Task<Result<PeerAnnounce>> Exchange(p2p::Host& host, const PeerId& peer, std::string line) {
  PeerId to = peer;
  std::vector<std::string> protocols{std::string(kProtocol)};
  auto s = co_await host.NewStream(std::move(to), std::move(protocols), kExchangeLimit);
  if (!s) co_return s.error();
  s->SetDeadline(kExchangeLimit);
  if (Status st = co_await s->Write(AsBytes(line)); !st) co_return st.error();
  if (Status st = co_await s->CloseWrite(); !st) co_return st.error();
  auto reply = co_await ReadAnnounce(*s);
  if (!reply) co_return reply.error();
  co_await AwaitClose(*s);
  co_return std::move(*reply);
}

Task<void> Serve(std::shared_ptr<Manager::Shared> sh, Stream s);
Task<void> AnnounceTo(std::shared_ptr<Manager::Shared> sh, PeerId peer);
Task<void> Withdraw(std::shared_ptr<Manager::Shared> sh, PeerId peer);

}  // namespace

Manager::Manager(p2p::Host& host, Store& store, std::string self_id, std::vector<std::string> self_addrs,
                 const Clock& clock, boost::asio::thread_pool* blocking)
    : host_(host),
      self_id_(self_id),
      self_addrs_(self_addrs),
      clock_(clock),
      shared_(std::make_shared<Shared>(host, store, std::move(self_id), std::move(self_addrs), clock, blocking)) {}

Manager::~Manager() { Stop(); }

void Manager::Start() {
  host_.SetStreamHandler(std::string(kProtocol), [sh = shared_](Stream s) { return Serve(sh, std::move(s)); });
  Tick();
  ticker_ = std::make_unique<PeriodicJob>(clock_, kTickInterval, [this] { Tick(); });
}

void Manager::Stop() {
  if (ticker_) ticker_->Stop();
}

namespace {

Task<void> Serve(std::shared_ptr<Manager::Shared> sh, Stream s) {
  s.SetDeadline(kExchangeLimit);
  const std::string peer = s.RemotePeer().ToString();
  auto announce = co_await ReadAnnounce(s);
  if (!announce) {
    log::Printf("fedpeers: decode announce from {}: {}", peer, announce.error().Text());
    s.Reset();
    co_return;
  }
  const bool want = co_await sh->OnDisk([&sh, &peer, &announce] {
    sh->Merge(peer, *announce);
    auto stored = sh->store.Get(peer);
    return stored && stored->has_value();
  });
  const std::string line = sh->Announce(want);
  if (Status st = co_await s.Write(AsBytes(line)); !st) co_return;
  if (Status st = co_await s.CloseWrite(); !st) co_return;
  co_await AwaitClose(s);
}

Task<void> AnnounceTo(std::shared_ptr<Manager::Shared> sh, PeerId peer) {
  const std::string text = peer.ToString();
  std::string line = sh->Announce(true);
  auto reply = co_await Exchange(sh->host, peer, std::move(line));
  if (!reply) {
    const std::string why = reply.error().Text();
    co_await sh->OnDisk([&sh, &text, &why] {
      sh->MarkFail(text, why);
      return true;
    });
    co_return;
  }
  co_await sh->OnDisk([&sh, &text, &reply] {
    sh->Merge(text, *reply);
    return true;
  });
  sh->ClearFail(text);
}

Task<void> Withdraw(std::shared_ptr<Manager::Shared> sh, PeerId peer) {
  std::string line = sh->Announce(false);
  auto reply = co_await Exchange(sh->host, peer, std::move(line));
  (void)reply;
}

}  // namespace

Status Manager::Add(const std::string& multiaddr, const std::string& label) {
  auto addr = p2p::Multiaddr::Parse(multiaddr);
  if (!addr) return addr.error().Wrap("bad multiaddr");
  auto info = p2p::AddrInfo::FromP2pAddr(*addr);
  if (!info) return info.error().Wrap("bad multiaddr");
  const std::string peer = info->id.ToString();
  if (peer == self_id_) return Error::Msg("cannot add self");
  auto stored = shared_->store.Get(peer);
  Neighbor next = AfterAdd(stored ? *stored : std::nullopt, peer, multiaddr, label, clock_.UnixMillis());
  if (Status st = shared_->store.Put(next); !st) return st;
  host_.Peerstore().AddAddrs(info->id, info->addrs, std::chrono::duration_cast<std::chrono::seconds>(kAddrTtl));
  host_.Spawn([sh = shared_, id = info->id]() { return AnnounceTo(sh, id); });
  return Ok();
}

Status Manager::Remove(const std::string& peer_id) {
  if (Status st = shared_->store.Delete(peer_id); !st) return st;
  if (auto id = PeerId::Parse(peer_id)) {
    host_.Spawn([sh = shared_, id = *id]() { return Withdraw(sh, id); });
  }
  return Ok();
}

void Manager::Tick() {
  auto records = shared_->store.List();
  if (!records) return;
  for (const Neighbor& n : *records) {
    auto id = PeerId::Parse(n.peer_id);
    if (!id) continue;
    {
      std::lock_guard lock(shared_->mu);
      auto f = shared_->fails.find(n.peer_id);
      if (f != shared_->fails.end() && f->second > 0) {
        auto l = shared_->last.find(n.peer_id);
        if (l != shared_->last.end() && clock_.Now() - l->second < NextAttempt(f->second)) continue;
      }
    }
    if (!n.addrs.empty()) {
      // Only addresses of this very peer: an announce cannot make us file
      // addresses under somebody else's ID.
      auto addr = p2p::Multiaddr::Parse(n.addrs.front());
      auto info = addr ? p2p::AddrInfo::FromP2pAddr(*addr) : Result<p2p::AddrInfo>(addr.error());
      if (info && info->id == *id) {
        host_.Peerstore().AddAddrs(*id, info->addrs, std::chrono::duration_cast<std::chrono::seconds>(kAddrTtl));
      }
    }
    host_.Spawn([sh = shared_, id = *id]() { return AnnounceTo(sh, id); });
  }
}

std::vector<View> Manager::List() {
  std::vector<View> out;
  auto records = shared_->store.List();
  if (!records) return out;
  for (auto& n : *records) {
    View v;
    auto id = PeerId::Parse(n.peer_id);
    v.connected = id && host_.IsConnected(*id);
    v.neighbor = std::move(n);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> Manager::Suggestions() {
  std::vector<std::string> out;
  auto records = shared_->store.List();
  std::set<std::string> known;
  if (records) {
    for (const auto& n : *records) known.insert(n.peer_id);
  }
  for (const PeerId& p : host_.Peers()) {
    const std::string text = p.ToString();
    if (text == self_id_ || known.contains(text)) continue;
    auto addrs = host_.Peerstore().Addrs(p);
    if (addrs.empty()) continue;
    out.push_back(addrs.front().ToString() + "/p2p/" + text);
  }
  return out;
}

}  // namespace kestrune::fedpeers
