// Mesh upkeep and gossip, once per heartbeat.
#include <algorithm>

#include "lib/pubsub/router_impl.h"

namespace kestrune::pubsub::detail {

namespace {
// An IHAVE carries at most this many ids (what peers accept at most).
constexpr size_t kMaxIhaveLength = 5000;
}  // namespace

Task<void> Impl::HeartbeatLoop(std::shared_ptr<Impl> me) {
  Duration delay = me->config.heartbeat_initial_delay;
  for (;;) {
    me->heartbeat_timer.expires_after(delay);
    auto [ec] = co_await me->heartbeat_timer.async_wait(p2p::kUse);
    (void)ec;
    Effects fx;
    bool stop = false;
    {
      std::lock_guard lk(me->mu);
      if (me->closed) {
        stop = true;
      } else {
        me->HeartbeatL(SteadyClock::now(), fx);
      }
    }
    if (stop) break;
    me->Apply(fx);
    delay = me->config.heartbeat_interval;
  }
}

void Impl::HeartbeatL(TimePoint now, Effects& fx) {
  for (auto& [id, ps] : peers) {
    ps->iwant_replies = 0;
    ps->ihave_ids = 0;
  }
  std::map<PeerId, Control> out;

  auto gossip = [&](const std::string& topic, const std::set<PeerId>& skip) {
    std::vector<std::string> ids = mcache.GossipIds(topic);
    if (ids.empty()) return;
    if (ids.size() > kMaxIhaveLength) ids.resize(kMaxIhaveLength);
    IHave have;
    have.topic = topic;
    for (const auto& id : ids) have.ids.emplace_back(id.begin(), id.end());
    auto to = CandidatesL(topic, skip, false, now);
    if (to.size() > config.d_lazy) to.resize(config.d_lazy);
    for (const auto& p : to) {
      out[p].ihave.push_back(have);
      counters.ihave_sent += have.ids.size();
    }
  };

  for (auto& [topic, jt] : joined) {
    auto tp = topic_peers.find(topic);
    std::erase_if(jt.mesh, [&](const PeerId& p) {
      return !MeshCapableL(p) || tp == topic_peers.end() || !tp->second.contains(p);
    });
    if (jt.mesh.size() < config.d_lo) {
      for (const auto& p : CandidatesL(topic, jt.mesh, true, now)) {
        if (jt.mesh.size() >= config.d) break;
        jt.mesh.insert(p);
        out[p].graft.push_back(Graft{topic});
      }
    }
    if (jt.mesh.size() > config.d_hi) {
      std::vector<PeerId> members(jt.mesh.begin(), jt.mesh.end());
      std::shuffle(members.begin(), members.end(), rng);
      for (size_t i = config.d; i < members.size(); ++i) {
        jt.mesh.erase(members[i]);
        out[members[i]].prune.push_back(MakePruneL(topic, members[i], now));
      }
    }
    gossip(topic, jt.mesh);
  }

  for (auto it = fanout.begin(); it != fanout.end();) {
    const std::string& topic = it->first;
    auto last = fanout_last.find(topic);
    if (last == fanout_last.end() || last->second + config.fanout_ttl < now) {
      fanout_last.erase(topic);
      it = fanout.erase(it);
      continue;
    }
    auto tp = topic_peers.find(topic);
    std::erase_if(it->second, [&](const PeerId& p) {
      return !MeshCapableL(p) || tp == topic_peers.end() || !tp->second.contains(p);
    });
    if (it->second.size() < config.d) {
      for (const auto& p : CandidatesL(topic, it->second, false, now)) {
        if (it->second.size() >= config.d) break;
        it->second.insert(p);
      }
    }
    gossip(topic, it->second);
    ++it;
  }

  for (auto& [p, c] : out) {
    Rpc r;
    r.control = std::move(c);
    SendToL(p, EncodeFramed(r), fx);
  }

  mcache.Shift();
  seen.Expire(now);
  std::erase_if(backoff, [&](const auto& kv) { return kv.second <= now; });
}

}  // namespace kestrune::pubsub::detail
