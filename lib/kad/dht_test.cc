// DHT instances on in-process hosts talking over loopback.
#include "lib/kad/dht.h"

#include <gtest/gtest.h>

#include "lib/base/test_wait.h"

#include <thread>

#include "lib/kad/message.h"
#include "lib/p2p/multiformats.h"

namespace kestrune::kad {
namespace {

using namespace std::chrono_literals;

// Namespace "t": values starting with "bad" are invalid; the smallest value
// wins.
class TestValidator final : public Validator {
 public:
  Status Validate(std::string_view, ByteView value) const override {
    if (AsText(value).starts_with("bad")) return Error::Msg("bad value");
    return Ok();
  }
  Result<size_t> Select(std::string_view, const std::vector<Bytes>& values) const override {
    if (values.empty()) return Error::Msg("no values");
    return static_cast<size_t>(std::min_element(values.begin(), values.end()) - values.begin());
  }
};

std::shared_ptr<const Validator> MakeValidator() {
  auto v = std::make_shared<NamespacedValidator>();
  v->Add("t", std::make_shared<TestValidator>());
  return v;
}

using kestrune::testing::WaitFor;

struct Peer {
  std::unique_ptr<p2p::Host> host;
  std::unique_ptr<Dht> dht;
};

class KadNetwork : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& p : peers_) p.dht->Close();
    for (auto& p : peers_) (void)p.host->Close();
  }

  Peer& Add(std::function<void(Config&)> tune = {}) {
    p2p::HostConfig hc;
    hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    hc.threads = 1;
    auto host = p2p::Host::Create(std::move(hc));
    EXPECT_TRUE(host);
    Config c;
    c.validator = MakeValidator();
    if (tune) tune(c);
    auto dht = Dht::Create(**host, std::move(c));
    EXPECT_TRUE(dht);
    peers_.push_back(Peer{std::move(*host), std::move(*dht)});
    return peers_.back();
  }

  static void Connect(Peer& a, Peer& b) {
    a.host->RunBlocking([&]() -> p2p::Task<void> {
      p2p::AddrInfo info{b.host->ID(), b.host->Addrs()};
      auto st = co_await a.host->Connect(std::move(info), 5s);
      EXPECT_TRUE(st) << st.error().Text();
    });
    EXPECT_TRUE(WaitFor([&] {
      auto in = [](const Peer& x, const Peer& y) {
        auto v = x.dht->RoutingTablePeers();
        return std::find(v.begin(), v.end(), y.host->ID()) != v.end();
      };
      return in(a, b) && in(b, a);
    }));
  }

  // A chain 0-1-2-…: every peer knows only its neighbours at first.
  void Chain(int n) {
    for (int i = 0; i < n; ++i) Add();
    for (int i = 0; i + 1 < n; ++i) Connect(peers_[i], peers_[i + 1]);
  }

  template <class T>
  static T Run(Peer& p, std::function<p2p::Task<T>()> f) {
    std::optional<T> out;
    p.host->RunBlocking([&]() -> p2p::Task<void> { out.emplace(co_await f()); });
    return std::move(*out);
  }

  std::vector<Peer> peers_;
};

TEST_F(KadNetwork, LookupsCrossTheNetworkAndFillRoutingTables) {
  Chain(6);
  Peer& first = peers_.front();
  Peer& last = peers_.back();
  auto found = Run<Result<p2p::AddrInfo>>(first, [&] { return first.dht->FindPeer(last.host->ID(), 10s); });
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->addrs, last.host->Addrs());
  auto closest = Run<Result<std::vector<p2p::PeerId>>>(first, [&] {
    return first.dht->GetClosestPeers(Bytes(last.host->ID().Raw()), 10s);
  });
  ASSERT_TRUE(closest);
  ASSERT_FALSE(closest->empty());
  EXPECT_EQ(closest->front(), last.host->ID());
  // Everyone the lookup talked to is in the table now.
  EXPECT_GE(first.dht->RoutingTablePeers().size(), 4u);
}

TEST_F(KadNetwork, ValuesArePutOnTheClosestPeersAndTheBestOneIsServed) {
  Chain(5);
  Peer& a = peers_[0];
  Peer& e = peers_[4];
  auto put = Run<Status>(a, [&] { return a.dht->PutValue("/t/k", Bytes{'m'}, 10s); });
  ASSERT_TRUE(put) << put.error().Text();
  auto got = Run<Result<Bytes>>(e, [&] { return e.dht->GetValue("/t/k", 10s); });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Bytes{'m'});

  // A better value wins everywhere it is asked for; a worse one is refused
  // by the put itself (we hold the better one) and by every peer.
  ASSERT_TRUE(Run<Status>(e, [&] { return e.dht->PutValue("/t/k", Bytes{'a'}, 10s); }));
  auto worse = Run<Status>(e, [&] { return e.dht->PutValue("/t/k", Bytes{'z'}, 10s); });
  EXPECT_FALSE(worse);
  got = Run<Result<Bytes>>(a, [&] { return a.dht->GetValue("/t/k", 10s); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes{'a'});

  // Invalid values and keys outside a known namespace never leave the node.
  EXPECT_FALSE(Run<Status>(a, [&] { return a.dht->PutValue("/t/k", Bytes{'b', 'a', 'd'}, 10s); }));
  EXPECT_FALSE(Run<Status>(a, [&] { return a.dht->PutValue("/other/k", Bytes{'x'}, 10s); }));
  auto missing = Run<Result<Bytes>>(a, [&] { return a.dht->GetValue("/t/none", 5s); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error() == kErrNotFound);
}

TEST_F(KadNetwork, ProvidersAreFoundUpToTheLimitSelfFirst) {
  Chain(6);
  const auto cid = p2p::Cid::RawIdentity(std::string_view("/kestrune/presence/abc"));
  for (int i = 1; i < 6; ++i) {
    Peer& p = peers_[static_cast<size_t>(i)];
    auto st = Run<Status>(p, [&] { return p.dht->Provide(cid, 10s); });
    ASSERT_TRUE(st) << st.error().Text();
  }
  Peer& a = peers_[0];
  auto all = Run<std::vector<p2p::AddrInfo>>(a, [&] { return a.dht->FindProviders(cid, 8, 10s); });
  EXPECT_EQ(all.size(), 5u);
  for (const auto& info : all) EXPECT_FALSE(info.addrs.empty());
  auto three = Run<std::vector<p2p::AddrInfo>>(a, [&] { return a.dht->FindProviders(cid, 3, 10s); });
  EXPECT_EQ(three.size(), 3u);
  Peer& c = peers_[2];
  auto own = Run<std::vector<p2p::AddrInfo>>(c, [&] { return c.dht->FindProviders(cid, 1, 10s); });
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].id, c.host->ID());
}

TEST_F(KadNetwork, WithoutPeersPutsFailAndLocalValuesStillServe) {
  Peer& a = Add();
  auto put = Run<Status>(a, [&] { return a.dht->PutValue("/t/k", Bytes{'v'}, 2s); });
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error() == kErrNoPeers);
  auto got = Run<Result<Bytes>>(a, [&] { return a.dht->GetValue("/t/k", 2s); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes{'v'});
  auto providers = Run<std::vector<p2p::AddrInfo>>(a, [&] {
    return a.dht->FindProviders(p2p::Cid::RawIdentity(std::string_view("x")), 8, 2s);
  });
  EXPECT_TRUE(providers.empty());

  // Providing with nobody to tell keeps the record here, with or without a
  // task, and answers as a provide that found no peer does.
  EXPECT_EQ(a.dht->RoutingTableSize(), 0u);
  const auto y = p2p::Cid::RawIdentity(std::string_view("y")), z = p2p::Cid::RawIdentity(std::string_view("z"));
  auto provided = Run<Status>(a, [&] { return a.dht->Provide(y, 2s); });
  const Status local = a.dht->ProvideLocally(z);
  ASSERT_FALSE(provided);
  ASSERT_FALSE(local);
  EXPECT_TRUE(provided.error() == kErrNoPeers);
  EXPECT_TRUE(local.error() == kErrNoPeers);
  for (const auto& cid : {y, z}) {
    auto own = Run<std::vector<p2p::AddrInfo>>(a, [&] { return a.dht->FindProviders(cid, 8, 2s); });
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].id, a.host->ID());
  }
}

// A burst of lookups far past the server's per-peer stream cap: with our
// own bound at or below that cap they wait their turn and every one is
// answered; without it the server sheds most of them, and a peer that shed
// a request is still kept (it is there, only busy).
TEST_F(KadNetwork, ABurstPastThePeersStreamCapQueuesAndKeepsThePeer) {
  Add([](Config& c) { c.max_inbound_streams_per_peer = 4; });
  Add([](Config& c) { c.max_outbound_streams_per_peer = 4; });
  Add([](Config& c) { c.max_outbound_streams_per_peer = 1000; });
  Connect(peers_[1], peers_[0]);
  Connect(peers_[2], peers_[0]);
  const auto cid = p2p::Cid::RawIdentity(std::string_view("/kestrune/presence/busy"));
  (void)peers_[0].dht->ProvideLocally(cid);
  const p2p::PeerId server = peers_[0].host->ID();
  constexpr int kBurst = 64;
  auto burst = [&](Peer& p) {
    std::atomic<int> done{0}, found{0};
    for (int i = 0; i < kBurst; ++i) {
      p.host->Spawn([&]() -> p2p::Task<void> {
        auto got = co_await p.dht->FindProviders(cid, 1, 10s);
        if (!got.empty() && got[0].id == server) ++found;
        ++done;
      });
    }
    EXPECT_TRUE(WaitFor([&] { return done == kBurst; }, 20s));
    return found.load();
  };
  auto keeps_server = [&](Peer& p) {
    auto v = p.dht->RoutingTablePeers();
    return std::find(v.begin(), v.end(), server) != v.end();
  };
  EXPECT_EQ(burst(peers_[1]), kBurst);
  EXPECT_TRUE(keeps_server(peers_[1]));
  EXPECT_GT(burst(peers_[2]), 0);
  EXPECT_TRUE(keeps_server(peers_[2]));
}

// Raw exchanges with a server: what it refuses resets that stream only.
class KadServer : public KadNetwork {
 protected:
  void SetUp() override {
    Add([](Config& c) {
      c.max_message = 1024;
      c.max_inbound_streams_per_peer = 2;
    });
    Add();
    Connect(peers_[0], peers_[1]);
  }

  // Opens a stream from peer 1 to peer 0 and runs `f` on it.
  void WithStream(std::function<p2p::Task<void>(p2p::Stream&)> f) {
    Peer& client = peers_[1];
    const p2p::PeerId server = peers_[0].host->ID();
    client.host->RunBlocking([&]() -> p2p::Task<void> {
      std::vector<std::string> protos{"/kestrune/kad/1.0.0"};
      auto s = co_await client.host->NewStream(server, std::move(protos), 5s);
      EXPECT_TRUE(s);
      if (!s) co_return;
      s->SetDeadline(5s);
      co_await f(*s);
    });
  }

  // Sends `bytes` and returns what comes back until the stream ends (an
  // error when it was reset).
  Result<Bytes> Exchange(Bytes bytes) {
    Result<Bytes> out = Error::Msg("not run");
    WithStream([&](p2p::Stream& s) -> p2p::Task<void> {
      Status written = co_await s.Write(bytes);
      if (written) {
        Status closed = co_await s.CloseWrite();
        (void)closed;
      }
      out = co_await s.ReadAll(1 << 20);
    });
    return out;
  }

  static Bytes Put(std::string key, std::string value) {
    Message m;
    m.type = MessageType::kPutValue;
    m.key = Bytes(key.begin(), key.end());
    m.record = Record{m.key, Bytes(value.begin(), value.end()), {}};
    return EncodeFramed(m);
  }
};

TEST_F(KadServer, RefusesWhatItMustNotStoreOrRead) {
  // A valid put is echoed; two requests on one stream are both answered.
  Message ping;
  ping.type = MessageType::kPing;
  Bytes two = Put("/t/k", "good");
  const Bytes p = EncodeFramed(ping);
  two.insert(two.end(), p.begin(), p.end());
  auto ok = Exchange(two);
  ASSERT_TRUE(ok) << ok.error().Text();
  FrameReader r(1 << 20);
  r.Feed(*ok);
  Bytes body;
  ASSERT_EQ(r.Next(body), FrameReader::State::kMessage);
  EXPECT_EQ(Message::Decode(body)->record->value, Bytes({'g', 'o', 'o', 'd'}));
  ASSERT_EQ(r.Next(body), FrameReader::State::kMessage);
  EXPECT_EQ(Message::Decode(body)->type, MessageType::kPing);

  struct Case {
    const char* name;
    Bytes bytes;
  } refused[] = {
      {"invalid value", Put("/t/x", "bad")},
      {"unknown namespace", Put("/u/x", "fine")},
      {"worse than the stored value", Put("/t/k", "zzz")},
      {"record key differs", [] {
         Message m;
         m.type = MessageType::kPutValue;
         m.key = {'/', 't', '/', 'a'};
         m.record = Record{{'/', 't', '/', 'b'}, {'v'}, {}};
         return EncodeFramed(m);
       }()},
      {"garbage", Bytes{0x03, 0xff, 0xff, 0xff}},
      {"oversize message", [] {
         Bytes b;
         p2p::AppendUvarint(b, 1025);
         b.resize(b.size() + 1025, 0);
         return b;
       }()},
      {"oversize varint", Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"unknown type", Bytes{0x02, 0x08, 0x09}},
  };
  for (const auto& c : refused) {
    auto got = Exchange(c.bytes);
    EXPECT_FALSE(got) << c.name << " was answered";
  }
  // The stored value is still the first, and the server still serves.
  Message get;
  get.type = MessageType::kGetValue;
  get.key = {'/', 't', '/', 'k'};
  auto after = Exchange(EncodeFramed(get));
  ASSERT_TRUE(after);
  FrameReader r2(1 << 20);
  r2.Feed(*after);
  ASSERT_EQ(r2.Next(body), FrameReader::State::kMessage);
  auto m = Message::Decode(body);
  ASSERT_TRUE(m && m->record);
  EXPECT_EQ(m->key, get.key);
  EXPECT_EQ(m->record->value, Bytes({'g', 'o', 'o', 'd'}));
  get.key = {'/', 't', '/', 'x'};
  auto x = Exchange(EncodeFramed(get));
  ASSERT_TRUE(x);
}

TEST_F(KadServer, CapsInboundStreamsPerPeer) {
  Peer& client = peers_[1];
  const p2p::PeerId server = peers_[0].host->ID();
  // The client's refresh on meeting its first peer is a stream of its own
  // to the server: let it be answered first, so it rarely still holds a slot.
  EXPECT_TRUE(WaitFor([&] { return peers_[0].dht->GetStats().requests_served >= 1; }));
  int refused = 0, idle = 0;
  client.host->RunBlocking([&]() -> p2p::Task<void> {
    // Three idle streams: the third is over the cap of two and is reset (the
    // reset may come while it is still being opened).
    std::vector<p2p::Stream> open;
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> protos{"/kestrune/kad/1.0.0"};
      auto s = co_await client.host->NewStream(server, std::move(protos), 5s);
      if (s) open.push_back(*s);
      else ++refused;
    }
    for (auto& s : open) {
      s.SetDeadline(500ms);
      auto r = co_await s.Read(16);
      if (!r && r.error() == p2p::kErrStreamReset) ++refused;
      if (!r && r.error() == p2p::kErrTimeout) ++idle;
    }
  });
  // Never all three: at least the one over the cap is reset (two, in the
  // rare case the refresh stream was still open).
  EXPECT_EQ(idle + refused, 3);
  EXPECT_GE(refused, 1);
  EXPECT_GE(idle, 1);
}

}  // namespace
}  // namespace kestrune::kad
