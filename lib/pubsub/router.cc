#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <sodium.h>

#include "lib/log/log.h"
#include "lib/pubsub/router_impl.h"
#include "lib/pubsub/sign.h"

namespace kestrune::pubsub::detail {

namespace {

// A peer's streams to us beyond this are refused (one is the norm).
constexpr size_t kMaxInboundStreams = 4;
constexpr auto kOpenTimeout = std::chrono::seconds(10);
// Queued RPCs written to a peer at once, in bytes.
constexpr size_t kMaxWriteBatch = 256 * 1024;
// A backoff a PRUNE asks for is honoured up to this.
constexpr auto kMaxBackoff = std::chrono::hours(24);

bool SpeaksPubsub(const std::vector<std::string>& protocols) {
  for (const auto& p : protocols)
    if (p == kMeshsub11 || p == kMeshsub10 || p == kFloodsub) return true;
  return false;
}

std::optional<std::string> IdKey(const WireMessage& m) {
  auto id = MessageId(m);
  if (!id) return std::nullopt;
  return std::string(AsText(*id));
}

}  // namespace

Task<void> Signal::Wait() {
  auto [ec] = co_await ch_.async_receive(p2p::kUse);
  (void)ec;
}

Impl::Impl(p2p::Host& h, Config c)
    : host(h),
      config(std::move(c)),
      self(h.ID()),
      ex(h.IoContext().get_executor()),
      heartbeat_strand(asio::make_strand(h.IoContext())),
      heartbeat_timer(heartbeat_strand),
      seen(config.seen_ttl),
      mcache(config.history_length, config.history_gossip) {
  uint64_t seed = 0;
  randombytes_buf(&seed, sizeof seed);
  rng.seed(seed);
  // Seqnos start at a random point (top bit set so all 8 bytes carry) and
  // count up: unique across restarts without keeping state.
  randombytes_buf(&next_seqno, sizeof next_seqno);
  next_seqno |= uint64_t{1} << 63;
}

void Impl::Apply(Effects& fx) {
  for (auto& s : fx.resets) s.Reset();
  for (auto& p : fx.wake) p->wake.Notify();
  for (auto& s : fx.sub_wake) s->wake.Notify();
  fx = Effects{};
}

// ---- peers and streams

void Impl::OnIdentified(const PeerId& peer) {
  if (peer == self || !SpeaksPubsub(host.Peerstore().Protocols(peer))) return;
  EnsureOutbound(peer);
}

std::shared_ptr<PeerState> Impl::PeerL(const PeerId& peer) {
  auto& slot = peers[peer];
  if (!slot) slot = std::make_shared<PeerState>(peer, ex);
  return slot;
}

void Impl::EnsureOutbound(const PeerId& peer) {
  std::shared_ptr<PeerState> ps;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    ps = PeerL(peer);
    if (ps->out || ps->opening) return;
    ps->opening = true;
  }
  asio::co_spawn(asio::make_strand(host.IoContext()), OpenOutbound(shared_from_this(), ps),
                 p2p::LogFailure{"pubsub open"});
}

Task<void> Impl::OpenOutbound(std::shared_ptr<Impl> me, std::shared_ptr<PeerState> ps) {
  std::vector<std::string> protocols;
  protocols.emplace_back(kMeshsub11);
  protocols.emplace_back(kMeshsub10);
  protocols.emplace_back(kFloodsub);
  PeerId peer = ps->id;
  auto opened = co_await me->host.NewStream(std::move(peer), std::move(protocols), kOpenTimeout);
  Effects fx;
  bool start = false;
  {
    std::lock_guard lk(me->mu);
    ps->opening = false;
    if (!opened) {
      // Nothing to talk over: forget the peer unless it talks to us.
      if (!ps->removed && ps->inbound.empty()) me->DropPeerL(ps, false, fx);
    } else if (me->closed || ps->removed) {
      fx.resets.push_back(*opened);
    } else {
      ps->out = *opened;
      ps->floodsub = opened->Protocol() == kFloodsub;
      // Our subscriptions go first, ahead of anything queued meanwhile.
      Rpc hello;
      for (const auto& [topic, jt] : me->joined) hello.subscriptions.push_back(SubOpts{true, topic});
      if (!hello.Empty()) ps->queue.push_front(EncodeFramed(hello));
      start = true;
    }
  }
  me->Apply(fx);
  if (start) {
    Stream s = *opened;
    asio::co_spawn(s.Executor(), Writer(me, ps, s), p2p::LogFailure{"pubsub writer"});
  }
}

Task<void> Impl::Writer(std::shared_ptr<Impl> me, std::shared_ptr<PeerState> ps, Stream s) {
  for (;;) {
    Bytes next;
    bool have = false;
    bool stop = false;
    {
      std::lock_guard lk(me->mu);
      if (me->closed || ps->removed) {
        stop = true;
      } else if (!ps->queue.empty()) {
        // Whatever is queued goes out in one write, up to a bound.
        next = std::move(ps->queue.front());
        ps->queue.pop_front();
        while (!ps->queue.empty() && next.size() + ps->queue.front().size() <= kMaxWriteBatch) {
          next.insert(next.end(), ps->queue.front().begin(), ps->queue.front().end());
          ps->queue.pop_front();
        }
        have = true;
      }
    }
    if (stop) break;
    if (!have) {
      co_await ps->wake.Wait();
      continue;
    }
    Status st = co_await s.Write(next);
    if (!st) {
      Effects fx;
      {
        std::lock_guard lk(me->mu);
        me->DropPeerL(ps, false, fx);
      }
      me->Apply(fx);
      break;
    }
  }
}

Task<void> Impl::ServeInbound(std::shared_ptr<Impl> me, Stream s) {
  const PeerId peer = s.RemotePeer();
  std::shared_ptr<PeerState> ps;
  uint64_t key = 0;
  {
    std::lock_guard lk(me->mu);
    if (!me->closed && peer != me->self) {
      ps = me->PeerL(peer);
      if (ps->inbound.size() < kMaxInboundStreams) {
        key = ++me->next_stream;
        ps->inbound.emplace(key, s);
        if (!ps->out) ps->floodsub = s.Protocol() == kFloodsub;
      } else {
        ps.reset();
      }
    }
  }
  if (!ps) {
    s.Reset();
    co_return;
  }
  me->EnsureOutbound(peer);

  FrameReader frames(me->config.max_message_size);
  bool bad = false;
  while (!bad) {
    auto chunk = co_await s.Read(64 * 1024);
    if (!chunk || chunk->empty()) break;
    frames.Feed(*chunk);
    Effects fx;
    for (;;) {
      Bytes body;
      const auto state = frames.Next(body);
      if (state == FrameReader::State::kNeedMore) break;
      std::lock_guard lk(me->mu);
      if (state == FrameReader::State::kTooLarge) {
        ++me->counters.oversize;
        bad = true;
        break;
      }
      if (state == FrameReader::State::kBadLength) {
        ++me->counters.undecodable;
        bad = true;
        break;
      }
      auto rpc = Rpc::Decode(body);
      if (!rpc) {
        ++me->counters.undecodable;
        bad = true;
        break;
      }
      if (me->closed || ps->removed) {
        bad = true;
        break;
      }
      me->HandleRpcL(ps, *rpc, fx);
    }
    me->Apply(fx);
  }
  if (bad) s.Reset();
  Effects fx;
  {
    std::lock_guard lk(me->mu);
    ps->inbound.erase(key);
    // The peer closed its side: it has left (or is leaving) pubsub.
    if (ps->inbound.empty() && !ps->removed) me->DropPeerL(ps, false, fx);
  }
  me->Apply(fx);
}

void Impl::SendL(const std::shared_ptr<PeerState>& ps, const Rpc& rpc, Effects& fx) {
  SendFramedL(ps, EncodeFramed(rpc), fx);
}

void Impl::SendFramedL(const std::shared_ptr<PeerState>& ps, Bytes framed, Effects& fx) {
  if (ps->removed) return;
  if (ps->queue.size() >= config.max_queued_rpcs) {
    DropPeerL(ps, true, fx);
    return;
  }
  ps->queue.push_back(std::move(framed));
  fx.wake.push_back(ps);
}

void Impl::SendToL(const PeerId& peer, const Bytes& framed, Effects& fx) {
  auto it = peers.find(peer);
  if (it == peers.end()) return;
  const std::shared_ptr<PeerState> ps = it->second;  // a drop erases the entry
  SendFramedL(ps, framed, fx);
}

void Impl::DropPeerL(std::shared_ptr<PeerState> ps, bool slow, Effects& fx) {
  if (ps->removed) return;
  ps->removed = true;
  if (slow) {
    ++counters.slow_peers_dropped;
    log::Printf("pubsub: dropping slow peer {} ({} RPCs queued)", ps->id.ToString(), ps->queue.size());
  }
  for (const auto& t : ps->topics) {
    auto it = topic_peers.find(t);
    if (it == topic_peers.end()) continue;
    it->second.erase(ps->id);
    if (it->second.empty()) topic_peers.erase(it);
  }
  for (auto& [t, jt] : joined) jt.mesh.erase(ps->id);
  for (auto& [t, f] : fanout) f.erase(ps->id);
  auto it = peers.find(ps->id);
  if (it != peers.end() && it->second == ps) peers.erase(it);
  ps->queue.clear();
  if (ps->out) fx.resets.push_back(ps->out);
  for (auto& [k, s] : ps->inbound) fx.resets.push_back(s);
  fx.wake.push_back(ps);
}

// ---- incoming RPCs

void Impl::HandleRpcL(const std::shared_ptr<PeerState>& ps, Rpc& rpc, Effects& fx) {
  for (const auto& sub : rpc.subscriptions) {
    if (sub.subscribe) {
      if (!ps->topics.contains(sub.topic) && ps->topics.size() >= config.max_peer_topics) continue;
      ps->topics.insert(sub.topic);
      topic_peers[sub.topic].insert(ps->id);
    } else {
      ps->topics.erase(sub.topic);
      if (auto it = topic_peers.find(sub.topic); it != topic_peers.end()) {
        it->second.erase(ps->id);
        if (it->second.empty()) topic_peers.erase(it);
      }
      if (auto it = joined.find(sub.topic); it != joined.end()) it->second.mesh.erase(ps->id);
      if (auto it = fanout.find(sub.topic); it != fanout.end()) it->second.erase(ps->id);
    }
  }
  for (auto& m : rpc.publish) HandleMessageL(ps, m, fx);
  if (rpc.control && !ps->floodsub) HandleControlL(ps, *rpc.control, fx);
}

void Impl::HandleMessageL(const std::shared_ptr<PeerState>& ps, WireMessage& m, Effects& fx) {
  const auto key = IdKey(m);
  if (!key) {
    ++counters.invalid_signature;  // no author key: it cannot be checked
    return;
  }
  const std::string& id = *key;
  if (seen.Contains(id)) {
    ++counters.duplicates;
    return;
  }
  auto author = VerifyMessage(m);
  if (!author) {
    ++counters.invalid_signature;
    return;
  }
  // Only a valid message is remembered, so a forged copy cannot shadow the
  // real one.
  seen.Add(id, SteadyClock::now());
  ++counters.received;
  auto jt = joined.find(*m.topic);
  if (jt == joined.end()) return;  // not ours: neither delivered nor relayed
  mcache.Put(id, m);

  Message out;
  out.topic = *m.topic;
  out.from = *author;
  out.received_from = ps->id;
  out.data = m.data.value_or(Bytes{});
  out.seqno = *m.seqno;
  out.id = Bytes(id.begin(), id.end());
  DeliverL(jt->second, out, fx);

  // Collected first: a send may drop a slow peer, which edits these sets.
  std::set<PeerId> targets = jt->second.mesh;
  if (auto tp = topic_peers.find(*m.topic); tp != topic_peers.end()) {
    for (const auto& p : tp->second) {
      auto it = peers.find(p);
      if (it != peers.end() && it->second->floodsub) targets.insert(p);
    }
  }
  targets.erase(ps->id);
  targets.erase(*author);
  Rpc fwd;
  fwd.publish.push_back(m);
  const Bytes framed = EncodeFramed(fwd);
  // One that filled a whole RPC would not fit in ours with its framing.
  if (framed.size() > config.max_message_size) return;
  for (const auto& p : targets) SendToL(p, framed, fx);
  counters.forwarded += targets.size();
}

void Impl::DeliverL(JoinedTopic& jt, const Message& m, Effects& fx) {
  for (auto& sub : jt.subs) {
    if (sub->cancelled) continue;
    if (sub->queue.size() >= config.subscription_buffer) {
      ++counters.subscription_overflow;
      continue;
    }
    sub->queue.push_back(m);
    fx.sub_wake.push_back(sub);
  }
}

void Impl::HandleControlL(const std::shared_ptr<PeerState>& ps, const Control& c, Effects& fx) {
  const TimePoint now = SteadyClock::now();
  Control reply;
  IWant want;
  std::set<std::string> asked;
  for (const auto& h : c.ihave) {
    if (!joined.contains(h.topic)) continue;
    for (const auto& raw : h.ids) {
      if (ps->ihave_ids >= config.max_ihave_ids) break;
      ++ps->ihave_ids;
      std::string id(AsText(raw));
      if (seen.Contains(id) || !asked.insert(id).second) continue;
      want.ids.push_back(raw);
    }
  }
  if (!want.ids.empty()) {
    counters.iwant_sent += want.ids.size();
    reply.iwant.push_back(std::move(want));
  }
  // Answers go in as few RPCs as the size limit allows, so that a peer
  // catching up does not fill its own queue.
  Rpc answer;
  size_t answer_size = 0;
  for (const auto& w : c.iwant) {
    for (const auto& raw : w.ids) {
      if (ps->iwant_replies >= config.max_iwant_replies) break;
      const WireMessage* m = mcache.Get(std::string(AsText(raw)));
      if (!m) continue;
      ++ps->iwant_replies;
      ++counters.iwant_answered;
      const size_t size = m->Encode().size() + 16;  // with its tag and length
      if (!answer.publish.empty() && answer_size + size > config.max_message_size) {
        SendL(ps, answer, fx);
        answer = Rpc{};
        answer_size = 0;
      }
      answer.publish.push_back(*m);
      answer_size += size;
    }
  }
  if (!answer.publish.empty()) SendL(ps, answer, fx);
  for (const auto& g : c.graft) {
    ++counters.graft_received;
    auto jt = joined.find(g.topic);
    // Topics we are not in get no answer: a reply (and a backoff to
    // remember) per made-up topic would be the sender's to multiply.
    if (jt == joined.end()) continue;
    if (BackedOffL(g.topic, ps->id, now)) {
      // Too soon after a PRUNE: refuse, and tell it to wait again.
      reply.prune.push_back(MakePruneL(g.topic, ps->id, now));
      jt->second.mesh.erase(ps->id);
      continue;
    }
    jt->second.mesh.insert(ps->id);
  }
  for (const auto& p : c.prune) {
    ++counters.prune_received;
    auto jt = joined.find(p.topic);
    if (jt == joined.end()) continue;  // nothing to leave, nothing to remember
    jt->second.mesh.erase(ps->id);
    Duration d = config.prune_backoff;
    if (p.backoff_seconds) {
      const auto cap = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kMaxBackoff).count());
      d = std::chrono::seconds(std::min(*p.backoff_seconds, cap));
    }
    AddBackoffL(p.topic, ps->id, d, now);
  }
  if (!reply.Empty()) {
    Rpc r;
    r.control = std::move(reply);
    SendL(ps, r, fx);
  }
}

// ---- mesh helpers

bool Impl::MeshCapableL(const PeerId& p) const {
  auto it = peers.find(p);
  return it != peers.end() && !it->second->floodsub && !it->second->removed;
}

bool Impl::BackedOffL(const std::string& topic, const PeerId& p, TimePoint now) const {
  auto it = backoff.find({topic, p});
  return it != backoff.end() && now < it->second;
}

void Impl::AddBackoffL(const std::string& topic, const PeerId& p, Duration d, TimePoint now) {
  // Slack of two heartbeats, so our GRAFT never lands before the peer's
  // own backoff has run out.
  const TimePoint until = now + d + 2 * config.heartbeat_interval;
  auto& slot = backoff[{topic, p}];
  slot = std::max(slot, until);
}

Prune Impl::MakePruneL(const std::string& topic, const PeerId& p, TimePoint now) {
  AddBackoffL(topic, p, config.prune_backoff, now);
  Prune pr;
  pr.topic = topic;
  pr.backoff_seconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(config.prune_backoff).count());
  return pr;
}

std::vector<PeerId> Impl::CandidatesL(const std::string& topic, const std::set<PeerId>& exclude, bool respect_backoff,
                                      TimePoint now) {
  std::vector<PeerId> out;
  auto tp = topic_peers.find(topic);
  if (tp == topic_peers.end()) return out;
  for (const auto& p : tp->second) {
    if (exclude.contains(p) || !MeshCapableL(p)) continue;
    if (respect_backoff && BackedOffL(topic, p, now)) continue;
    out.push_back(p);
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// ---- local operations

Status Impl::JoinTopic(const std::string& topic) {
  Effects fx;
  {
    std::lock_guard lk(mu);
    if (closed) return kErrRouterClosed;
    if (joined.contains(topic)) return kErrTopicExists;
    const TimePoint now = SteadyClock::now();
    JoinedTopic& jt = joined[topic];
    // Fanout peers we have been publishing to make a good start.
    if (auto f = fanout.find(topic); f != fanout.end()) {
      for (const auto& p : f->second)
        if (MeshCapableL(p) && !BackedOffL(topic, p, now)) jt.mesh.insert(p);
      fanout.erase(f);
      fanout_last.erase(topic);
    }
    for (const auto& p : CandidatesL(topic, jt.mesh, true, now)) {
      if (jt.mesh.size() >= config.d) break;
      jt.mesh.insert(p);
    }
    Rpc sub;
    sub.subscriptions.push_back(SubOpts{true, topic});
    Rpc sub_graft = sub;
    sub_graft.control.emplace();
    sub_graft.control->graft.push_back(Graft{topic});
    std::vector<std::shared_ptr<PeerState>> all;
    for (auto& [id, ps] : peers) all.push_back(ps);
    const std::set<PeerId> mesh = jt.mesh;
    for (auto& ps : all) SendL(ps, mesh.contains(ps->id) ? sub_graft : sub, fx);
  }
  Apply(fx);
  return Ok();
}

void Impl::LeaveTopicL(const std::string& topic, Effects& fx) {
  auto jt = joined.find(topic);
  if (jt == joined.end()) return;
  const TimePoint now = SteadyClock::now();
  Rpc unsub;
  unsub.subscriptions.push_back(SubOpts{false, topic});
  for (auto& sub : jt->second.subs) {
    sub->cancelled = true;
    fx.sub_wake.push_back(sub);
  }
  const std::set<PeerId> mesh = jt->second.mesh;
  joined.erase(jt);
  // Snapshot: SendL may drop a slow peer and so change the map.
  std::vector<std::shared_ptr<PeerState>> all;
  for (auto& [id, ps] : peers) all.push_back(ps);
  for (auto& ps : all) {
    Rpc r = unsub;
    if (mesh.contains(ps->id)) {
      r.control.emplace();
      r.control->prune.push_back(MakePruneL(topic, ps->id, now));
    }
    SendL(ps, r, fx);
  }
}

Task<Status> Impl::Publish(std::string topic, Bytes data) {
  uint64_t n = 0;
  {
    std::lock_guard lk(mu);
    if (closed) co_return kErrRouterClosed;
    n = next_seqno++;
  }
  auto signed_msg = SignMessage(host.Identity(), self, topic, std::move(data), SeqnoBytes(n));
  if (!signed_msg) co_return signed_msg.error();
  Rpc rpc;
  rpc.publish.push_back(std::move(*signed_msg));
  if (EncodeFramed(rpc).size() > config.max_message_size) co_return kErrMessageTooLarge;
  const WireMessage& m = rpc.publish.front();
  const auto key = IdKey(m);
  if (!key) co_return Error::Msg("pubsub: no message id for our own message");
  const std::string id = *key;

  Effects fx;
  {
    std::lock_guard lk(mu);
    if (closed) co_return kErrRouterClosed;
    const TimePoint now = SteadyClock::now();
    seen.Add(id, now);
    mcache.Put(id, m);
    ++counters.published;
    std::set<PeerId> targets;
    auto jt = joined.find(topic);
    if (jt != joined.end()) {
      Message own;
      own.topic = topic;
      own.from = self;
      own.received_from = self;
      own.data = m.data.value_or(Bytes{});
      own.seqno = *m.seqno;
      own.id = Bytes(id.begin(), id.end());
      DeliverL(jt->second, own, fx);
      targets = jt->second.mesh;
    } else {
      auto& f = fanout[topic];
      fanout_last[topic] = now;
      if (f.size() < config.d) {
        for (const auto& p : CandidatesL(topic, f, false, now)) {
          if (f.size() >= config.d) break;
          f.insert(p);
        }
      }
      targets = f;
    }
    if (auto tp = topic_peers.find(topic); tp != topic_peers.end()) {
      for (const auto& p : tp->second) {
        auto it = peers.find(p);
        if (config.flood_publish || (it != peers.end() && it->second->floodsub)) targets.insert(p);
      }
    }
    const Bytes framed = EncodeFramed(rpc);
    for (const auto& p : targets) SendToL(p, framed, fx);
  }
  Apply(fx);
  co_return Ok();
}

void Impl::CloseAll() {
  Effects fx;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    for (auto& [t, jt] : joined) {
      for (auto& sub : jt.subs) {
        sub->router_closed = true;
        fx.sub_wake.push_back(sub);
      }
    }
    joined.clear();
    for (auto& [id, ps] : peers) {
      ps->removed = true;
      ps->queue.clear();
      if (ps->out) fx.resets.push_back(ps->out);
      for (auto& [k, s] : ps->inbound) fx.resets.push_back(s);
      fx.wake.push_back(ps);
    }
    peers.clear();
    topic_peers.clear();
    fanout.clear();
  }
  for (std::string_view p : {kMeshsub11, kMeshsub10, kFloodsub}) host.RemoveStreamHandler(std::string(p));
  host.RemovePeerListener(listener);
  asio::post(heartbeat_strand, [me = shared_from_this()] { me->heartbeat_timer.cancel(); });
  Apply(fx);
}

}  // namespace kestrune::pubsub::detail
