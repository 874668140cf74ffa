/*
 * Runs one node of a distributed hash table, both answering and asking. Inbound streams pass
 * through Serve and Handle to the routing table, the record store and the provider store. Outbound
 * operations find the peers nearest a key with Lookup, whose steps are Query and Request, and then
 * hand those peers a value or a provider record. Dht is a thin owner of a shared Impl: its network
 * operations make a strand and run the Impl coroutine there under one deadline. Close stops new
 * requests and the refresh loop, while coroutines holding the Impl may still finish.
 */
#include "lib/kad/dht.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/kad/lookup.h"
#include "lib/kad/message.h"
#include "lib/kad/outbound_gate.h"
#include "lib/kad/routing_table.h"
#include "lib/kad/stores.h"
#include "lib/p2p/async.h"

namespace kestrune::kad {

namespace asio = boost::asio;
using p2p::Multiaddr;
using p2p::PeerId;
using p2p::SteadyClock;
using p2p::Stream;
using p2p::Strand;
using p2p::TimePoint;

namespace {

// An inbound stream may wait this long for its next request.
constexpr auto kStreamIdle = std::chrono::seconds(60);
// Our side of a finished exchange waits this long for the peer's close.
constexpr auto kDrainTimeout = std::chrono::seconds(5);
// Addresses that came with a provider record.
constexpr std::chrono::seconds kProviderAddrTtl = std::chrono::hours(24);

// Entries that do not parse are dropped without an error; callers treat an empty result as "no
// addresses given".
std::vector<Multiaddr> ParseAddrs(const std::vector<Bytes>& raw) {
  std::vector<Multiaddr> out;
  for (const auto& b : raw)
    if (auto a = Multiaddr::FromBytes(b)) out.push_back(std::move(*a));
  return out;
}

// Clamped at zero, so a deadline already past gives an empty wait and not a negative duration.
Duration Until(TimePoint deadline) { return std::max(Duration::zero(), deadline - SteadyClock::now()); }

// Reads one length-prefixed message from `s`. An empty optional: the peer
// closed its side cleanly before a new message began.
p2p::Task<Result<std::optional<Bytes>>> ReadMessage(Stream& s, FrameReader& reader) {
  // The reader is asked before the stream, because one chunk may have brought several messages;
  // reading first could wait for bytes that are already here.
  for (;;) {
    Bytes body;
    switch (reader.Next(body)) {
      case FrameReader::State::kMessage: co_return std::optional<Bytes>(std::move(body));
      case FrameReader::State::kTooLarge: co_return Error::Msg("kad: message too large");
      case FrameReader::State::kBadLength: co_return Error::Msg("kad: bad length prefix");
      case FrameReader::State::kNeedMore: break;
    }
    auto chunk = co_await s.Read(64 * 1024);
    if (!chunk) co_return chunk.error();
    // An empty chunk is the end of the stream. It counts as a clean close when no part of a
    // message is buffered.
    if (chunk->empty()) {
      if (!reader.Empty()) co_return Error::Msg("kad: stream ended inside a message");
      co_return std::optional<Bytes>();
    }
    reader.Feed(*chunk);
  }
}

// Closes our side of a finished exchange and waits (briefly) for the peer
// to close its own, so the stream ends cleanly instead of being reset.
// Waiting for our own bound on open requests to a peer took the whole time.
constexpr ErrorId kErrGateTimeout{"kad: too many requests open to the peer"};

// Keeps `permit` until the peer has seen our close: its slot for the stream
// is free only then.
p2p::Task<void> Drain(Stream s, OutboundGate::Permit permit) {
  (void)permit;
  // `permit` is a coroutine parameter and lives as long as the frame, so the slot is given back on
  // the early return as well as after the full read.
  s.SetDeadline(kDrainTimeout);
  Status closed = co_await s.CloseWrite();
  if (!closed) co_return;
  auto rest = co_await s.ReadAll(64 * 1024);
  (void)rest;
}

// The stream handler is a plain lambda that has to return a task; this is the one it returns when
// there is nothing to serve.
p2p::Task<void> Nothing() { co_return; }

}  // namespace

// State and logic shared by the Dht handle, the host's handlers and running coroutines. It is
// owned through shared_ptr, so that a coroutine can keep it alive after the handle is gone. The
// Host is held by reference and has to outlive it.
struct Dht::Impl : std::enable_shared_from_this<Impl> {
  Impl(p2p::Host& h, Config c)
      : host(h),
        config(std::move(c)),
        protocol(config.protocol_prefix + "/kad/1.0.0"),
        self(h.ID()),
        clock(config.clock ? *config.clock : SystemClock::Instance()),
        rt(self, config.bucket_size),
        records(clock, config.record_ttl,
                StoreBounds{config.max_records, config.max_record_bytes,
                            ShareOf(config.max_records_per_peer, config.max_records),
                            ShareOf(config.max_record_bytes_per_peer, config.max_record_bytes)},
                self),
        providers(clock, config.provider_ttl, config.max_providers_per_key,
                  StoreBounds{config.max_providers, 0, ShareOf(config.max_providers_per_peer, config.max_providers), 0},
                  self),
        refresh_strand(asio::make_strand(h.IoContext())),
        refresh_timer(refresh_strand) {}

  // Members are initialised in this order, whatever the constructor's list says: `config` before
  // `protocol`, the stores and `outbound`, `self` before `rt`, and `refresh_strand` before its
  // timer. Moving a field can make another read it too early.
  p2p::Host& host;
  const Config config;
  const std::string protocol;
  const PeerId self;
  // Serves the two stores; the deadlines of requests and lookups come from SteadyClock instead.
  const Clock& clock;
  RoutingTable rt;
  RecordStore records;
  ProviderStore providers;
  // Goes from false to true once, in Close, and is read from many strands without a lock.
  std::atomic<bool> closed{false};
  // True from StartRefresh until RefreshOnce ends, which keeps refresh lookups from overlapping.
  std::atomic<bool> refreshing{false};
  std::atomic<uint64_t> requests_sent{0};
  std::atomic<uint64_t> requests_served{0};
  uint64_t listener = 0;
  Strand refresh_strand;
  asio::steady_timer refresh_timer;  // on refresh_strand

  OutboundGate outbound{config.max_outbound_streams_per_peer};
  std::mutex joined_mu;  // guards `joined`
  // Callbacks stay registered: they run again whenever the table goes from empty to holding a
  // peer.
  std::vector<std::function<void()>> joined;
  std::mutex inbound_mu;  // guards the two counters below
  // Holds peers with at least one open slot; `inbound_total` is the sum of its counts. InboundSlot
  // changes both under one lock to keep that true.
  std::map<PeerId, size_t> inbound_by_peer;
  size_t inbound_total = 0;

  Strand NewStrand() { return asio::make_strand(host.IoContext()); }

  // ---- peers

  PeerInfo InfoFor(const PeerId& p) {
    PeerInfo info;
    info.id = p.Raw();
    // Our own addresses come from the host itself, not from the peerstore.
    const auto addrs = p == self ? host.Addrs() : host.Peerstore().Addrs(p);
    for (const auto& a : addrs) info.addrs.push_back(a.ToBytes());
    info.connection = p == self || host.IsConnected(p) ? ConnectionType::kConnected : ConnectionType::kNotConnected;
    return info;
  }

  // The k peers of our table closest to `target`, with addresses to reach
  // them; the requester is left out (it knows itself).
  std::vector<PeerInfo> CloserPeers(const KadKey& target, const PeerId& requester) {
    std::vector<PeerInfo> out;
    // One more than needed, because the requester may be among them: with a bucket size of 20, 21
    // are fetched and 20 remain without it. Peers with no known address are dropped too, so the
    // answer can be shorter.
    for (const auto& p : rt.NearestPeers(target, config.bucket_size + 1)) {
      if (p == requester || out.size() >= config.bucket_size) continue;
      PeerInfo info = InfoFor(p);
      if (!info.addrs.empty()) out.push_back(std::move(info));
    }
    return out;
  }

  // Keeps the table in step with what a peer announces: listing our protocol gets it added, not
  // listing it gets it removed. Called by the host's listener and, from Create, for the peers
  // already connected.
  void OnIdentified(const PeerId& peer) {
    if (closed) return;
    const auto protos = host.Peerstore().Protocols(peer);
    if (std::find(protos.begin(), protos.end(), protocol) == protos.end()) {
      rt.Remove(peer);  // not (or no longer) a server of ours
      return;
    }
    // Read before the insert, as the size afterwards no longer tells whether this peer was the
    // first.
    const bool was_empty = rt.Size() == 0;
    if (rt.TryAdd(peer) && was_empty) Joined();
  }

  // Runs after the first peer is in the table; StartRefresh would do nothing on an empty one.
  void Joined() {
    StartRefresh();
    std::vector<std::function<void()>> fns;
    {
      // The list is copied under the lock and posted outside it, so a callback may itself call
      // OnJoined without deadlock.
      std::lock_guard lock(joined_mu);
      fns = joined;
    }
    for (auto& fn : fns) asio::post(host.IoContext(), std::move(fn));
  }

  // ---- serving

  // What a request asks of us. An error refuses it: the stream is reset.
  Result<std::optional<Message>> Handle(const PeerId& from, Message req) {
    // There are three outcomes: a message is sent back, an empty optional means no reply is due,
    // and an error makes Serve reset the stream.
    Message resp;
    resp.type = req.type;
    resp.key = req.key;
    resp.cluster_level_raw = req.cluster_level_raw;
    switch (req.type) {
      case MessageType::kPing: return std::optional<Message>(std::move(resp));
      case MessageType::kFindNode: {
        const KadKey target = KeyFor(req.key);
        resp.closer_peers = CloserPeers(target, from);
        // A peer asking for our own ID gets our entry first, ahead of the neighbours from the
        // table.
        if (req.key == self.Raw()) resp.closer_peers.insert(resp.closer_peers.begin(), InfoFor(self));
        return std::optional<Message>(std::move(resp));
      }
      case MessageType::kGetValue: {
        if (req.key.empty()) return Error::Msg("kad: GET_VALUE without a key");
        // A missing record is no error: the reply then carries just the closer peers, which let
        // the asker go on.
        if (auto v = records.Get(req.key)) resp.record = Record{req.key, std::move(v->value), std::move(v->time_received)};
        resp.closer_peers = CloserPeers(KeyFor(req.key), from);
        return std::optional<Message>(std::move(resp));
      }
      case MessageType::kPutValue: {
        if (!req.record) return Error::Msg("kad: PUT_VALUE without a record");
        // The value is stored under the message key but echoed with the record's, so the two must
        // agree.
        if (req.record->key != req.key) return Error::Msg("kad: PUT_VALUE record key differs from message key");
        if (Status st = StoreValue(from, req.key, req.record->value); !st) return st.error();
        // Our receive time is not part of the echo; the sender compares the value, as PutTo does.
        req.record->time_received.clear();
        return std::optional<Message>(std::move(req));  // the echo is the acknowledgement
      }
      case MessageType::kAddProvider: {
        if (req.key.empty()) return Error::Msg("kad: ADD_PROVIDER without a key");
        for (const auto& pi : req.provider_peers) {
          auto pid = PeerId::FromBytes(pi.id);
          // Only the sender may announce itself.
          if (!pid || *pid != from) continue;
          if (auto addrs = ParseAddrs(pi.addrs); !addrs.empty()) host.Peerstore().AddAddrs(from, addrs, kProviderAddrTtl);
          if (Status st = providers.Add(req.key, from); !st) return st.error();
        }
        // No answer is due, which is why Provide sends this request through Deliver and does not
        // wait for one.
        return std::optional<Message>();
      }
      case MessageType::kGetProviders: {
        if (req.key.empty()) return Error::Msg("kad: GET_PROVIDERS without a key");
        for (const auto& p : providers.Get(req.key)) {
          // Limits the providers alone; the closer peers below come on top.
          if (resp.provider_peers.size() >= kMaxPeers) break;
          resp.provider_peers.push_back(InfoFor(p));
        }
        resp.closer_peers = CloserPeers(KeyFor(req.key), from);
        return std::optional<Message>(std::move(resp));
      }
    }
    return Error::Msg("kad: unknown message type");
  }

  // Validates `value` and keeps it unless what we hold is preferred.
  Status StoreValue(const PeerId& from, const Bytes& key, const Bytes& value) {
    const std::string_view k = AsText(key);
    // An invalid value is turned away before the store is consulted, so it cannot compete with a
    // held one.
    if (Status st = config.validator->Validate(k, value); !st) return st;
    // An identical value skips the comparison and is put again. Otherwise Select picks from {new,
    // held}: index 0 lets the new value in, index 1 refuses it, and a failed Select does not stand
    // in the way.
    if (auto existing = records.Get(key); existing && existing->value != value) {
      std::vector<Bytes> both{value, existing->value};
      auto i = config.validator->Select(k, both);
      if (i && *i != 0) return Error::Msg("kad: a better value is already stored");
    }
    return records.Put(key, value, from);
  }

  // Takes an inbound stream slot of `peer`, within the per-peer and total
  // caps; released with the guard.
  class InboundSlot {
   public:
    // operator[] makes a zero entry for a peer not yet listed. When the slot is refused that entry
    // is erased again, so turned-away peers do not pile up in the map.
    InboundSlot(Impl& d, PeerId peer) : d_(d), peer_(std::move(peer)) {
      std::lock_guard lock(d_.inbound_mu);
      size_t& n = d_.inbound_by_peer[peer_];
      ok_ = n < d_.config.max_inbound_streams_per_peer && d_.inbound_total < d_.config.max_inbound_streams;
      if (ok_) {
        ++n;
        ++d_.inbound_total;
      } else if (n == 0) {
        d_.inbound_by_peer.erase(peer_);
      }
    }
    // A refused slot added nothing to the counts, so it must not take anything off them.
    ~InboundSlot() {
      if (!ok_) return;
      std::lock_guard lock(d_.inbound_mu);
      --d_.inbound_total;
      if (--d_.inbound_by_peer[peer_] == 0) d_.inbound_by_peer.erase(peer_);
    }
    // A copy would give the same slot back twice.
    InboundSlot(const InboundSlot&) = delete;
    InboundSlot& operator=(const InboundSlot&) = delete;
    bool Ok() const { return ok_; }

   private:
    // A plain reference is enough: Serve holds the Impl in its `me` parameter, which outlives this
    // local.
    Impl& d_;
    PeerId peer_;
    bool ok_ = false;
  };

  // One inbound stream: requests one after another until the peer closes.
  // Garbage, an oversize message or a refused request resets this stream
  // and nothing else.
  static p2p::Task<void> Serve(std::shared_ptr<Impl> me, Stream s) {
    const PeerId from = s.RemotePeer();
    // Lives in the coroutine frame, so the slot is released at whichever co_return ends the
    // stream.
    InboundSlot slot(*me, from);
    if (!slot.Ok()) {
      s.Reset();
      co_return;
    }
    // Kept across requests, since it may already hold the first bytes of the next one.
    FrameReader reader(me->config.max_message);
    for (;;) {
      // Set anew for each request, so a stream may live long as long as requests keep coming.
      s.SetDeadline(kStreamIdle);
      auto body = co_await ReadMessage(s, reader);
      if (!body) {
        s.Reset();
        co_return;
      }
      // `body` failing is an error, while an empty optional inside it is the peer's clean close,
      // answered by closing our side.
      if (!*body) {
        Status closed = co_await s.CloseWrite();
        (void)closed;
        co_return;
      }
      auto req = Message::Decode(**body);
      if (!req) {
        s.Reset();
        co_return;
      }
      // Counts requests that decoded, including those Handle then refuses.
      ++me->requests_served;
      auto reply = me->Handle(from, std::move(*req));
      if (!reply) {
        s.Reset();
        co_return;
      }
      if (!*reply) continue;
      const Bytes out = EncodeFramed(**reply);
      Status written = co_await s.Write(out);
      if (!written) co_return;
    }
  }

  // ---- asking

  // One exchange with `peer` before `deadline`; without `want_reply` the
  // request is only delivered.
  p2p::Task<Result<Message>> Request(PeerId peer, Message req, TimePoint deadline, bool want_reply) {
    // Counts attempts: the number rises even if the node is closed, the gate times out or no
    // stream opens.
    ++requests_sent;
    if (closed) co_return Error(p2p::kErrHostClosed);
    // Taken before the stream is opened, so the wait costs no stream. Being declared before `s`,
    // it is destroyed after it on the early returns, and the slot is freed once the stream object
    // is gone.
    OutboundGate::Permit permit = co_await outbound.Acquire(peer, deadline);
    if (!permit) co_return Error(kErrGateTimeout);
    std::vector<std::string> protos(1, protocol);
    // The remaining time is worked out again here, so time spent waiting at the gate counts
    // against the same deadline.
    auto opened = co_await host.NewStream(peer, std::move(protos), Until(deadline));
    if (!opened) co_return opened.error();
    Stream s = std::move(*opened);
    s.SetDeadline(Until(deadline));
    const Bytes out = EncodeFramed(req);
    if (Status w = co_await s.Write(out); !w) co_return w.error();
    if (!want_reply) {
      // Draining runs on a strand of its own, so the caller need not wait for the peer's close.
      // The permit moves along and keeps the slot taken until then.
      asio::co_spawn(NewStrand(), Drain(std::move(s), std::move(permit)), p2p::LogFailure{"kad drain"});
      co_return Message{};
    }
    FrameReader reader(config.max_message);
    auto body = co_await ReadMessage(s, reader);
    if (!body) {
      s.Reset();
      co_return body.error();
    }
    if (!*body) co_return Error::Msg("kad: stream closed without a reply");
    auto resp = Message::Decode(**body);
    if (!resp) {
      s.Reset();
      co_return resp.error();
    }
    asio::co_spawn(NewStrand(), Drain(std::move(s), std::move(permit)), p2p::LogFailure{"kad drain"});
    co_return resp;
  }

  // A lookup step: the request, then what the answer teaches us.
  p2p::Task<Result<Message>> Query(PeerId peer, Message req, TimePoint lookup_deadline) {
    const TimePoint rpc_deadline = SteadyClock::now() + config.rpc_timeout;
    // Comparing `d` with `rpc_deadline` later tells which limit applied. With a 10 s rpc timeout
    // and 3 s left for the lookup, `d` is the lookup's deadline and a timeout says little about
    // the peer.
    const TimePoint d = std::min(lookup_deadline, rpc_deadline);
    auto r = co_await Request(peer, std::move(req), d, true);
    if (!r) {
      // A peer that cannot answer within its own time makes room in the
      // table; one cut short by the lookup's deadline does not, nor one
      // that shed the request (a reset stream: it is there and serving, only
      // busy), nor one we did not ask because our own bound was reached.
      const bool busy = r.error() == p2p::kErrStreamReset || r.error() == kErrGateTimeout;
      // Any other failure, such as a stream that would not open, removes the peer whichever
      // deadline applied.
      if (!busy && (d == rpc_deadline || !(r.error() == p2p::kErrTimeout))) rt.Remove(peer);
      co_return r.error();
    }
    // Peers we merely heard of get a short-lived address entry and no place in the table; that is
    // for the peer that answered, below.
    for (const auto& cp : r->closer_peers) {
      auto pid = PeerId::FromBytes(cp.id);
      if (!pid || *pid == self) continue;
      if (auto addrs = ParseAddrs(cp.addrs); !addrs.empty()) host.Peerstore().AddAddrs(*pid, addrs, p2p::kTempAddrTtl);
    }
    const bool was_empty = rt.Size() == 0;
    if (rt.TryAdd(peer) && was_empty) Joined();  // it answered, so it serves the protocol
    co_return r;
  }

  // True means the request was written to the stream, not that the peer accepted it.
  p2p::Task<bool> Deliver(PeerId peer, Message req, TimePoint deadline) {
    const TimePoint d = std::min(deadline, SteadyClock::now() + config.rpc_timeout);
    auto r = co_await Request(std::move(peer), std::move(req), d, false);
    co_return r.has_value();
  }

  // Succeeds when the peer echoes the same value, which is how Handle acknowledges a put.
  p2p::Task<bool> PutTo(PeerId peer, Message put, TimePoint deadline) {
    const TimePoint d = std::min(deadline, SteadyClock::now() + config.rpc_timeout);
    // `put` is copied, not moved, because the comparison below still needs it.
    auto r = co_await Request(std::move(peer), put, d, true);
    co_return r && r->record && r->record->value == put.record->value;
  }

  p2p::Task<LookupResult> Lookup(Strand strand, Message req, TimePoint deadline, OnResponse on_response) {
    const KadKey target = KeyFor(req.key);
    // The search starts from the peers of our own table nearest to the hashed key; an empty table
    // gives it nowhere to start.
    LookupParams params{target, self, rt.NearestPeers(target, config.bucket_size), config.bucket_size,
                        config.alpha, deadline};
    auto me = shared_from_this();
    // Holds the Impl and its own copy of the request, from which each queried peer gets a fresh
    // one.
    QueryFn query = [me, req, deadline](const PeerId& p) { return me->Query(p, req, deadline); };
    co_return co_await RunLookup(std::move(strand), std::move(params), std::move(query), std::move(on_response));
  }

  // ---- operations (each runs on the strand it is given)

  p2p::Task<Result<std::vector<PeerId>>> ClosestPeers(Strand strand, Bytes key, TimePoint deadline) {
    Message req;
    req.type = MessageType::kFindNode;
    req.key = std::move(key);
    auto r = co_await Lookup(strand, std::move(req), deadline, {});
    // An empty result becomes an error, so PutValue and Provide have at least one peer to try when
    // this succeeds.
    if (r.closest.empty()) co_return Error(kErrNoPeers);
    co_return std::move(r.closest);
  }

  // Checks the value, then compares it with our own copy, stores it locally and sends it to the
  // closest peers. The local copy stays even if the network part fails.
  p2p::Task<Status> PutValue(Strand strand, std::string key, Bytes value, TimePoint deadline) {
    const Bytes kb(AsBytes(key).begin(), AsBytes(key).end());
    if (Status st = config.validator->Validate(key, value); !st) co_return st;
    if (auto existing = records.Get(kb); existing && existing->value != value) {
      // The new value stands first, so an index other than 0 means that the held one is preferred.
      std::vector<Bytes> both{value, existing->value};
      auto i = config.validator->Select(key, both);
      if (i && *i != 0) co_return Error::Msg("can't replace a newer value with an older value");
    }
    (void)records.Put(kb, value, self);  // a full store still lets the network hold it
    auto peers = co_await ClosestPeers(strand, kb, deadline);
    if (!peers) co_return peers.error();
    Message put;
    put.type = MessageType::kPutValue;
    put.key = kb;
    put.record = Record{kb, std::move(value), {}};
    auto me = shared_from_this();
    // Taken now, as the list is moved into ForAll before the message is made.
    const size_t tried = peers->size();
    std::function<p2p::Task<bool>(const PeerId&)> fn = [me, put, deadline](const PeerId& p) {
      return me->PutTo(p, put, deadline);
    };
    const size_t ok = co_await ForAll(strand, std::move(*peers), std::move(fn), deadline);
    // One peer that took the value is enough for success.
    if (ok == 0) co_return Error::Msg(fmt::format("put: no peer took the value ({} tried)", tried));
    co_return Ok();
  }

  // Gathers valid values from our store and from the peers on the way to the key, lets the
  // validator choose, and sends the winner to peers that returned another value.
  p2p::Task<Result<Bytes>> GetValue(Strand strand, std::string key, TimePoint deadline) {
    const Bytes kb(AsBytes(key).begin(), AsBytes(key).end());
    std::vector<Bytes> values;
    // Runs parallel to `values`: from[i] names the source of values[i], so the two must grow
    // together.
    std::vector<std::optional<PeerId>> from;  // nullopt: our own store
    if (auto local = records.Get(kb)) {
      values.push_back(std::move(local->value));
      from.emplace_back();
    }
    Message req;
    req.type = MessageType::kGetValue;
    req.key = kb;
    // Called only while the lookup runs, on this strand: the references stay
    // valid.
    OnResponse collect = [this, &values, &from, &key, &kb](const PeerId& p, const Message& m) {
      // A record under another key or one that fails validation is passed over, and the lookup
      // goes on.
      if (m.record && m.record->key == kb && config.validator->Validate(key, m.record->value)) {
        values.push_back(m.record->value);
        from.emplace_back(p);
      }
      // The search does not stop at a first hit, since a later peer may hold a better value.
      return Verdict::kContinue;
    };
    LookupResult done = co_await Lookup(strand, std::move(req), deadline, std::move(collect));
    (void)done;
    if (values.empty()) co_return Error(kErrNotFound);
    auto best = config.validator->Select(key, values);
    // The range is checked because the index comes from the validator and is used on `values`
    // below.
    if (!best || *best >= values.size()) co_return Error(kErrNotFound);
    // Peers that returned something else are given the winner.
    Message put;
    put.type = MessageType::kPutValue;
    put.key = kb;
    put.record = Record{kb, values[*best], {}};
    // A deadline of its own, because the lookup may have used up the caller's.
    const TimePoint put_deadline = SteadyClock::now() + config.rpc_timeout;
    for (size_t i = 0; i < values.size(); ++i) {
      // With our v1, v2 from one peer and v1 from another, and v2 chosen, just the last peer is
      // corrected: our own entry has no peer to send to.
      if (!from[i] || values[i] == values[*best]) continue;
      asio::co_spawn(strand, CorrectPeer(shared_from_this(), *from[i], put, put_deadline),
                     p2p::LogFailure{"kad correct"});
    }
    co_return values[*best];
  }

  // Not awaited by GetValue, so it takes the Impl by shared_ptr and its other arguments by value
  // to outlast that call.
  static p2p::Task<void> CorrectPeer(std::shared_ptr<Impl> me, PeerId peer, Message put, TimePoint deadline) {
    const bool ok = co_await me->PutTo(std::move(peer), std::move(put), deadline);
    (void)ok;
  }

  p2p::Task<Status> Provide(Strand strand, Bytes key, TimePoint deadline) {
    // We are listed locally first, so LocalProviders shows us even when no peer can be reached.
    if (Status st = providers.Add(key, self); !st) co_return st;
    auto peers = co_await ClosestPeers(strand, key, deadline);
    if (!peers) co_return peers.error();
    Message add;
    add.type = MessageType::kAddProvider;
    add.key = std::move(key);
    // A receiver accepts the entry of the sender alone, so ours is the one worth sending.
    add.provider_peers.push_back(InfoFor(self));
    auto me = shared_from_this();
    const size_t tried = peers->size();
    std::function<p2p::Task<bool>(const PeerId&)> fn = [me, add, deadline](const PeerId& p) {
      return me->Deliver(p, add, deadline);
    };
    const size_t ok = co_await ForAll(strand, std::move(*peers), std::move(fn), deadline);
    if (ok == 0) co_return Error::Msg(fmt::format("provide: no peer took the record ({} tried)", tried));
    co_return Ok();
  }

  p2p::Task<std::vector<p2p::AddrInfo>> FindProviders(Strand strand, Bytes key, size_t max, TimePoint deadline,
                                                      std::function<void(const p2p::AddrInfo&)> on_found) {
    std::vector<p2p::AddrInfo> out;
    std::set<PeerId> seen;
    // True once `max` are found (0: no limit).
    auto found = [&](const PeerId& id, std::vector<Multiaddr> addrs) {
      // Repeats do not count towards `max`, and the first report of a provider decides its
      // addresses. With max 2, reports A, A, B return false, false, true, and `on_found` runs for
      // A and B.
      if (max != 0 && out.size() >= max) return true;
      if (seen.insert(id).second) {
        out.push_back(p2p::AddrInfo{id, std::move(addrs)});
        if (on_found) on_found(out.back());
      }
      return max != 0 && out.size() >= max;
    };
    auto local = providers.Get(key);
    // We list ourselves first when we provide the key.
    std::stable_partition(local.begin(), local.end(), [this](const PeerId& p) { return p == self; });
    for (const auto& p : local) {
      // If our own store already yields enough, no request is sent.
      if (found(p, p == self ? host.Addrs() : host.Peerstore().Addrs(p))) co_return out;
    }
    Message req;
    req.type = MessageType::kGetProviders;
    req.key = std::move(key);
    // Refers to `found`, which in turn refers to `out` and `seen`; they stay valid because this
    // frame waits for the lookup.
    OnResponse collect = [this, &found](const PeerId&, const Message& m) {
      for (const auto& pp : m.provider_peers) {
        auto pid = PeerId::FromBytes(pp.id);
        if (!pid) continue;
        auto addrs = ParseAddrs(pp.addrs);
        if (*pid != self && !addrs.empty()) host.Peerstore().AddAddrs(*pid, addrs, kProviderAddrTtl);
        if (found(*pid, std::move(addrs))) return Verdict::kStop;
      }
      return Verdict::kContinue;
    };
    LookupResult done = co_await Lookup(strand, std::move(req), deadline, std::move(collect));
    (void)done;
    co_return out;
  }

  p2p::Task<Result<p2p::AddrInfo>> FindPeer(Strand strand, PeerId peer, TimePoint deadline) {
    // Known addresses are returned at once, without a test that the peer still answers there.
    if (auto known = host.Peerstore().Addrs(peer); !known.empty()) co_return p2p::AddrInfo{peer, std::move(known)};
    std::optional<p2p::AddrInfo> hit;
    OnResponse look = [&hit, &peer](const PeerId&, const Message& m) {
      for (const auto& cp : m.closer_peers) {
        if (cp.id != peer.Raw()) continue;
        auto addrs = ParseAddrs(cp.addrs);
        // An entry for the right peer without usable addresses does not end the search; another
        // peer may know them.
        if (addrs.empty()) continue;
        hit = p2p::AddrInfo{peer, std::move(addrs)};
        return Verdict::kStop;
      }
      return Verdict::kContinue;
    };
    Message req;
    req.type = MessageType::kFindNode;
    req.key = peer.Raw();
    LookupResult done = co_await Lookup(strand, std::move(req), deadline, std::move(look));
    (void)done;
    if (!hit) co_return Error(kErrNotFound);
    co_return std::move(*hit);
  }

  // ---- upkeep

  void StartRefresh() {
    // The exchange stands last on purpose: if the node is closed or the table empty, the flag
    // stays clear. Set earlier, it would have no RefreshOnce to clear it and would block later
    // refreshes.
    if (closed || rt.Size() == 0 || refreshing.exchange(true)) return;
    Strand s = NewStrand();
    asio::co_spawn(s, RefreshOnce(shared_from_this(), s), p2p::LogFailure{"kad refresh"});
  }

  // A lookup of our own ID: it finds our neighbours and, by talking to
  // them, puts them in our table (and us in theirs).
  static p2p::Task<void> RefreshOnce(std::shared_ptr<Impl> me, Strand strand) {
    const TimePoint deadline = SteadyClock::now() + 4 * me->config.rpc_timeout;
    auto closest = co_await me->ClosestPeers(strand, me->self.Raw(), deadline);
    (void)closest;
    // Reached after a failed lookup too, since its result is ignored, so the next refresh can
    // start.
    me->refreshing = false;
  }

  // Runs on refresh_strand until Close cancels the timer.
  static p2p::Task<void> RefreshLoop(std::shared_ptr<Impl> me) {
    while (!me->closed) {
      me->refresh_timer.expires_after(me->config.refresh_interval);
      // The error code is not looked at; Close sets `closed` before it cancels, and the flag ends
      // the loop.
      auto [ec] = co_await me->refresh_timer.async_wait(p2p::kUse);
      if (me->closed) break;
      me->StartRefresh();
    }
  }
};

// ---------------------------------------------------------------------------

Dht::Dht(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Harmless after an explicit Close, which lets its first call alone do the work.
Dht::~Dht() { Close(); }

Result<std::unique_ptr<Dht>> Dht::Create(p2p::Host& host, Config config) {
  if (!config.validator) return Error::Msg("kad: no validator");
  if (config.bucket_size == 0 || config.alpha <= 0) return Error::Msg("kad: bucket size and alpha must be positive");
  auto impl = std::make_shared<Impl>(host, std::move(config));
  // The host keeps the handlers below; a weak pointer there does not keep the Impl alive through
  // them.
  std::weak_ptr<Impl> weak = impl;
  if (impl->config.server_mode) {
    host.SetStreamHandler(impl->protocol, [weak](Stream s) -> p2p::Task<void> {
      auto me = weak.lock();
      // The lock can succeed after Close, while a coroutine still holds the Impl, so the flag is
      // tested as well.
      if (!me || me->closed) {
        s.Reset();
        return Nothing();
      }
      // Serve gets the Impl and the stream as parameters, so its coroutine does not depend on the
      // captures of this lambda.
      return Impl::Serve(std::move(me), std::move(s));
    });
  }
  impl->listener = host.AddPeerListener([weak](const PeerId& p) {
    if (auto me = weak.lock()) me->OnIdentified(p);
  });
  // Runs after the listener is in place, so a peer identified in between is not missed; one seen
  // twice is just offered to the table again.
  for (const auto& p : host.Peers()) impl->OnIdentified(p);
  asio::co_spawn(impl->refresh_strand, Impl::RefreshLoop(impl), p2p::LogFailure{"kad refresh loop"});
  return std::unique_ptr<Dht>(new Dht(std::move(impl)));
}

const std::string& Dht::Protocol() const { return impl_->protocol; }

namespace {
// Turns a timeout into one fixed point in time that the steps of an operation share.
TimePoint DeadlineIn(Duration d) { return SteadyClock::now() + d; }
}  // namespace

Task<Status> Dht::PutValue(std::string key, Bytes value, Duration timeout) {
  // The strand is both where the coroutine runs and an argument to it, so that the lookup it
  // starts and the work it spawns run there too. The other operations below follow the same
  // pattern.
  Strand s = impl_->NewStrand();
  auto op = asio::co_spawn(s, impl_->PutValue(s, std::move(key), std::move(value), DeadlineIn(timeout)),
                           asio::use_awaitable);
  co_return co_await std::move(op);
}

Task<Result<Bytes>> Dht::GetValue(std::string key, Duration timeout) {
  Strand s = impl_->NewStrand();
  auto op = asio::co_spawn(s, impl_->GetValue(s, std::move(key), DeadlineIn(timeout)), asio::use_awaitable);
  co_return co_await std::move(op);
}

Task<Status> Dht::Provide(p2p::Cid cid, Duration timeout) {
  Strand s = impl_->NewStrand();
  // The key is the multihash alone, so CIDs that differ just in version or codec share their
  // provider records.
  Bytes key(cid.Multihash().begin(), cid.Multihash().end());
  auto op = asio::co_spawn(s, impl_->Provide(s, std::move(key), DeadlineIn(timeout)), asio::use_awaitable);
  co_return co_await std::move(op);
}

Status Dht::ProvideLocally(const p2p::Cid& cid) {
  const Bytes key(cid.Multihash().begin(), cid.Multihash().end());
  if (Status st = impl_->providers.Add(key, impl_->self); !st) return st;
  // A successful add also ends here: kErrNoPeers tells the caller that the record is held locally
  // and was announced to nobody.
  return kErrNoPeers;
}

Task<std::vector<p2p::AddrInfo>> Dht::FindProviders(p2p::Cid cid, size_t max, Duration timeout,
                                                    std::function<void(const p2p::AddrInfo&)> on_found) {
  Strand s = impl_->NewStrand();
  Bytes key(cid.Multihash().begin(), cid.Multihash().end());
  auto op = asio::co_spawn(s, impl_->FindProviders(s, std::move(key), max, DeadlineIn(timeout), std::move(on_found)),
                           asio::use_awaitable);
  co_return co_await std::move(op);
}

Task<Result<std::vector<PeerId>>> Dht::GetClosestPeers(Bytes key, Duration timeout) {
  Strand s = impl_->NewStrand();
  auto op = asio::co_spawn(s, impl_->ClosestPeers(s, std::move(key), DeadlineIn(timeout)), asio::use_awaitable);
  co_return co_await std::move(op);
}

Task<Result<p2p::AddrInfo>> Dht::FindPeer(PeerId peer, Duration timeout) {
  Strand s = impl_->NewStrand();
  auto op = asio::co_spawn(s, impl_->FindPeer(s, std::move(peer), DeadlineIn(timeout)), asio::use_awaitable);
  co_return co_await std::move(op);
}

// Has no effect while the table is empty or another refresh is running.
void Dht::Bootstrap() { impl_->StartRefresh(); }

// Offers the peer without looking at its protocols, unlike OnIdentified; Query removes it later if
// it fails to answer.
void Dht::AddPeer(const PeerId& peer) {
  const bool was_empty = impl_->rt.Size() == 0;
  if (impl_->rt.TryAdd(peer) && was_empty) impl_->Joined();
}

// A callback added after the table has its first peer is not called for that join, but waits for
// the next time the table fills from empty.
void Dht::OnJoined(std::function<void()> fn) {
  std::lock_guard lock(impl_->joined_mu);
  impl_->joined.push_back(std::move(fn));
}

std::vector<PeerId> Dht::RoutingTablePeers() const { return impl_->rt.Peers(); }

size_t Dht::RoutingTableSize() const { return impl_->rt.Size(); }

std::vector<PeerId> Dht::LocalProviders(const p2p::Cid& cid) const {
  return impl_->providers.Get(Bytes(cid.Multihash().begin(), cid.Multihash().end()));
}

// The numbers are read one after another while other strands work, so they need not belong to the
// same moment.
Stats Dht::GetStats() const {
  Stats s;
  s.requests_sent = impl_->requests_sent;
  s.requests_served = impl_->requests_served;
  s.routing_table_size = impl_->rt.Size();
  s.records = impl_->records.Size();
  s.provider_records = impl_->providers.Size();
  return s;
}

void Dht::Close() {
  Impl& d = *impl_;
  // The exchange lets the first caller through and turns later ones away; it also comes first so
  // that handlers and the refresh loop see the flag during the steps below.
  if (d.closed.exchange(true)) return;
  if (d.config.server_mode) d.host.RemoveStreamHandler(d.protocol);
  d.host.RemovePeerListener(d.listener);
  // The timer belongs to refresh_strand and is not thread-safe, so the cancel is posted there; the
  // captured pointer keeps the Impl alive until it has run.
  asio::post(d.refresh_strand, [impl = impl_] { impl->refresh_timer.cancel(); });
}

}  // namespace kestrune::kad
