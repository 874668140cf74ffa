// Our DHT against js kad-dht (tests/interop/kad_peer.mjs) in one mixed
// network on loopback: our nodes A and B and the js peers js1 and js2, each
// connected to the three others. Tests that need a lookup to pass through a
// neighbour take a connection away first. Values are real user records with
// solved proofs of work. The js peers judge them with a validator and
// selector of their own, written from the record rules; the last test checks
// that both sides judge alike. Every wait is bounded.
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/crypto/test_documents.h"
#include "internal/dht/node.h"
#include "internal/handles/validator.h"
#include "internal/identity/record.h"
#include "lib/base/encoding.h"
#include "lib/base/test_wait.h"
#include "lib/json/codec.h"
#include "lib/p2p/cid.h"
#include "tests/interop/js_peer.h"
#include "tests/support/client_records.h"
#include "tests/support/ws_client.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using testing::Identity;
using testing::JsPeer;
using testing::WaitFor;

// ---- helpers --------------------------------------------------------------

std::string Str(const bj::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
bool Flag(const bj::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_bool() && v->as_bool();
}
std::vector<std::string> Strings(const bj::object& o, std::string_view k) {
  std::vector<std::string> out;
  if (const auto* v = o.if_contains(k); v && v->is_array())
    for (const auto& e : v->as_array()) out.push_back(std::string(e.as_string()));
  return out;
}
// The "id"s of a list of {id, addrs} peers, or the addresses of one of them.
std::vector<std::string> PeerIds(const bj::object& o, std::string_view k) {
  std::vector<std::string> out;
  if (const auto* v = o.if_contains(k); v && v->is_array())
    for (const auto& e : v->as_array()) out.push_back(Str(e.as_object(), "id"));
  return out;
}
std::vector<std::string> AddrsOf(const bj::object& o, std::string_view k, const std::string& id) {
  if (const auto* v = o.if_contains(k); v && v->is_array())
    for (const auto& e : v->as_array())
      if (Str(e.as_object(), "id") == id) return Strings(e.as_object(), "addrs");
  return {};
}
template <class C>
bool Has(const C& c, const typename C::value_type& x) {
  return std::find(c.begin(), c.end(), x) != c.end();
}

std::string B64(std::string_view s) { return Base64StdEncode(AsBytes(s)); }
std::string FromB64(const std::string& s) {
  auto b = Base64StdDecode(s);
  return b ? std::string(AsText(*b)) : std::string("<not base64>");
}
std::string Json(const protocol::UserRecord& r) { return json::Encode(r); }

// "/ip4/…/tcp/…/p2p/<id>" without its /p2p part, as peers list addresses.
std::string Transport(const std::string& p2p_addr) { return p2p_addr.substr(0, p2p_addr.find("/p2p/")); }

// One identity per user name, and each record solved once per test program.
// A proof of work takes seconds: Solve works on the records a test needs all
// at once, each on its own thread.
std::map<std::string, Identity> user_ids;
std::map<std::pair<std::string, int64_t>, protocol::UserRecord> records;

const Identity& UserId(const std::string& name) {
  auto it = user_ids.find(name);
  if (it == user_ids.end()) it = user_ids.emplace(name, Identity::Generate()).first;
  return it->second;
}
void Solve(const std::vector<std::pair<std::string, int64_t>>& wanted) {
  std::vector<std::pair<std::pair<std::string, int64_t>, std::future<protocol::UserRecord>>> solving;
  for (const auto& w : wanted) {
    if (records.contains(w)) continue;
    const Identity& id = UserId(w.first);
    solving.emplace_back(w, std::async(std::launch::async, [w, &id] { return testing::MakeUserRecord(w.first, id, w.second); }));
  }
  for (auto& [w, f] : solving) records.emplace(w, f.get());
}
const protocol::UserRecord& Record(const std::string& name, int64_t ts) {
  Solve({{name, ts}});
  return records.at({name, ts});
}
// `r` signed again by its user after a change to a signed member.
protocol::UserRecord Resigned(protocol::UserRecord r) {
  const std::string sig = UserId(r.username).Sign(r.username + "|" + r.pubkey + "|" + r.x25519_pub + "|" +
                                                  std::to_string(r.ts) + "|" + std::to_string(r.pow_difficulty) +
                                                  "|" + r.pow_nonce);
  r.sig = Bytes(sig.begin(), sig.end());
  return r;
}

// CIDv1, raw codec, sha2-256 of `text`: the kind of CID js accepts as a
// provider key.
p2p::Cid RawSha256Cid(std::string_view text) {
  Bytes cid = {0x01, 0x55, 0x12, 0x20};
  cid.resize(cid.size() + crypto_hash_sha256_BYTES);
  crypto_hash_sha256(cid.data() + 4, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return p2p::Cid::FromBytes(cid).value();
}

// Runs one call of `n`'s DHT to completion from the test thread.
template <class T>
T Await(dht::Node& n, std::function<p2p::Task<T>()> call) {
  std::optional<T> out;
  n.Host().RunBlocking([&]() -> p2p::Task<void> {
    auto r = co_await call();
    out.emplace(std::move(r));
  });
  return std::move(*out);
}

Result<Bytes> Get(dht::Node& n, const std::string& key) {
  return Await<Result<Bytes>>(n, [&] { return n.GetValue(key, 5s); });
}
std::string GetText(dht::Node& n, const std::string& key) {
  auto r = Get(n, key);
  return r ? std::string(AsText(*r)) : "<" + r.error().Text() + ">";
}

// ---- the mixed network ----------------------------------------------------

class KadInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    for (auto* n : {&a_, &b_}) {
      auto node = dht::Node::New(0, identity::VerifyRecord, {dht::WithIdentity(p2p::PrivateKey::GenerateEd25519())});
      ASSERT_TRUE(node) << node.error().Text();
      *n = std::move(*node);
    }
    ASSERT_TRUE(js1_.Ready() && js2_.Ready()) << "js peers did not start (is npm ci done in tests/interop?)";

    const auto b_info = p2p::AddrInfo::FromP2pAddr(p2p::Multiaddr::Parse(Addr(*b_)).value()).value();
    Status linked = Error::Msg("not run");
    a_->Host().RunBlocking([&]() -> p2p::Task<void> { linked = co_await a_->Host().Connect(b_info, 10s); });
    ASSERT_TRUE(linked) << linked.error().Text();
    for (auto [js, addr] : {std::pair{&js1_, Addr(*a_)}, std::pair{&js1_, Addr(*b_)}, std::pair{&js1_, js2_.Addr()},
                            std::pair{&js2_, Addr(*a_)}, std::pair{&js2_, Addr(*b_)}}) {
      auto r = js->Call({{"op", "dial"}, {"addr", addr}});
      ASSERT_TRUE(Flag(r, "ok")) << bj::serialize(r);
    }
    // Routing tables fill from identify. Each js peer also looks for peers
    // once by itself as soon as its table has one (its self-query), and our
    // nodes refresh their tables as they gain their first peers. Wait until
    // every table holds the three others and the self-queries are over: then
    // the network is quiet, and nobody dials anybody unless a test asks.
    const std::vector<std::string> all = {a_->ID(), b_->ID(), js1_.PeerId(), js2_.PeerId()};
    auto knows_all = [&](const std::vector<std::string>& table, const std::string& self) {
      return std::all_of(all.begin(), all.end(), [&](const auto& p) { return p == self || Has(table, p); });
    };
    ASSERT_TRUE(WaitFor([&] {
      return knows_all(OurTable(*a_), a_->ID()) && knows_all(OurTable(*b_), b_->ID()) &&
             knows_all(JsTable(js1_), js1_.PeerId()) && knows_all(JsTable(js2_), js2_.PeerId());
    }, 15s, 20ms)) << "routing tables did not fill: A " << ::testing::PrintToString(OurTable(*a_)) << " B "
        << ::testing::PrintToString(OurTable(*b_)) << " js1 " << bj::serialize(js1_.Call({{"op", "routingTable"}}))
        << " js2 " << bj::serialize(js2_.Call({{"op", "routingTable"}})) << " (A " << a_->ID() << ", B " << b_->ID()
        << ", js1 " << js1_.PeerId() << ", js2 " << js2_.PeerId() << ")";
  }

  static std::string Addr(dht::Node& n) {
    for (const auto& a : n.Addrs())
      if (a.rfind("/ip4/127.0.0.1/", 0) == 0) return a + "/p2p/" + n.ID();
    return {};
  }
  static std::vector<std::string> OurTable(dht::Node& n) {
    std::vector<std::string> out;
    for (const auto& p : n.DHT().RoutingTablePeers()) out.push_back(p.ToString());
    return out;
  }
  // Empty until the peer's self-query is over.
  static std::vector<std::string> JsTable(JsPeer& js) {
    auto r = js.Call({{"op", "routingTable"}});
    const auto* n = r.if_contains("selfQueries");
    return n && n->is_int64() && n->as_int64() >= 1 ? Strings(r, "peers") : std::vector<std::string>{};
  }
  static p2p::PeerId Id(const JsPeer& js) { return p2p::PeerId::Parse(js.PeerId()).value(); }

  // Js puts `value` through its own DHT; the peers that stored it (echoed).
  std::vector<std::string> JsPut(JsPeer& js, const std::string& key, const std::string& value) {
    auto r = js.Call({{"op", "put"}, {"key", key}, {"value", B64(value)}});
    EXPECT_TRUE(Flag(r, "ok")) << bj::serialize(r);
    EXPECT_TRUE(!r.contains("errors") || r.at("errors").as_array().empty()) << bj::serialize(r);
    return Strings(r, "accepted");
  }
  // One PUT_VALUE from js1 straight to `n`, outside js's own validation.
  bj::object RawPut(dht::Node& n, const std::string& key, const std::string& value) {
    auto r = js1_.Call({{"op", "rawPut"}, {"addr", Addr(n)}, {"key", key}, {"value", B64(value)}});
    EXPECT_TRUE(Flag(r, "ok")) << bj::serialize(r);
    return r;
  }
  // What `n` itself serves for `key` to a GET_VALUE ("" when nothing).
  std::string Served(dht::Node& n, const std::string& key) {
    auto r = js1_.Call({{"op", "rawGet"}, {"addr", Addr(n)}, {"key", key}});
    EXPECT_TRUE(Flag(r, "ok")) << bj::serialize(r);
    if (!Flag(r, "found")) return {};
    EXPECT_EQ(Str(r, "recordKey"), key);  // js takes a record only under its own key
    return FromB64(Str(r, "value"));
  }

  std::unique_ptr<dht::Node> a_, b_;
  JsPeer js1_{"kad_peer.mjs"}, js2_{"kad_peer.mjs"};
};

TEST_F(KadInterop, FindNodeBothWaysThroughANeighbour) {
  // Isolate the lookups: A knows nothing of js2, and js1 knows only A.
  a_->Host().ClosePeer(Id(js2_));
  a_->Host().Peerstore().ClearAddrs(Id(js2_));
  for (const auto& p : {b_->ID(), js2_.PeerId()}) ASSERT_TRUE(Flag(js1_.Call({{"op", "forget"}, {"peer", p}}), "ok"));
  ASSERT_TRUE(WaitFor([&] { return !a_->Host().IsConnected(Id(js2_)); }));
  ASSERT_TRUE(a_->Host().Peerstore().Addrs(Id(js2_)).empty());

  // Ours: js2's address comes from B.
  auto found = Await<Result<p2p::AddrInfo>>(*a_, [&] { return a_->DHT().FindPeer(Id(js2_), 10s); });
  ASSERT_TRUE(found) << found.error().Text();
  std::vector<std::string> addrs;
  for (const auto& m : found->addrs) addrs.push_back(m.ToString());
  EXPECT_TRUE(Has(addrs, Transport(js2_.Addr()))) << ::testing::PrintToString(addrs);

  auto closest = Await<Result<std::vector<p2p::PeerId>>>(
      *a_, [&] { return a_->DHT().GetClosestPeers(Id(js2_).Raw(), 10s); });
  ASSERT_TRUE(closest) << closest.error().Text();
  EXPECT_TRUE(Has(*closest, Id(js2_)));
  EXPECT_TRUE(Has(*closest, p2p::PeerId::Parse(b_->ID()).value()));

  // Js: B is named by A, with the address B listens on.
  auto r = js1_.Call({{"op", "findPeer"}, {"peer", b_->ID()}});
  ASSERT_TRUE(Flag(r, "found")) << bj::serialize(r);
  EXPECT_EQ(Str(r, "from"), a_->ID());
  EXPECT_TRUE(Has(Strings(r, "addrs"), Transport(Addr(*b_)))) << bj::serialize(r);

  r = js1_.Call({{"op", "getClosestPeers"}, {"peer", b_->ID()}});
  ASSERT_TRUE(Flag(r, "ok")) << bj::serialize(r);
  EXPECT_TRUE(Has(PeerIds(r, "peers"), b_->ID())) << bj::serialize(r);
}

TEST_F(KadInterop, UserRecordsTravelBothWays) {
  Solve({{"alice", 1000}, {"bob", 1000}});
  const auto alice = Json(Record("alice", 1000));
  const auto bob = Json(Record("bob", 1000));
  for (const auto& key :
       {std::string(handles::kUserKeyPrefix) + "alice", std::string(handles::kUserByPubKeyPrefix) + UserId("alice").key}) {
    SCOPED_TRACE(key);
    const auto stored = JsPut(js1_, key, alice);
    EXPECT_TRUE(Has(stored, a_->ID()) && Has(stored, b_->ID())) << ::testing::PrintToString(stored);
    EXPECT_EQ(GetText(*a_, key), alice);
    EXPECT_EQ(GetText(*b_, key), alice);
  }
  for (const auto& key :
       {std::string(handles::kUserKeyPrefix) + "bob", std::string(handles::kUserByPubKeyPrefix) + UserId("bob").key}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(Await<Status>(*a_, [&] { return a_->PutValue(key, Bytes(bob.begin(), bob.end())); }));
    auto r = js2_.Call({{"op", "get"}, {"key", key}});
    ASSERT_TRUE(Flag(r, "found")) << bj::serialize(r);
    EXPECT_EQ(FromB64(Str(r, "value")), bob);
    // js2 took our write itself, not only found the value on A.
    auto served = js1_.Call({{"op", "rawGet"}, {"addr", js2_.Addr()}, {"key", key}});
    EXPECT_EQ(FromB64(Str(served, "value")), bob) << bj::serialize(served);
  }
}

TEST_F(KadInterop, ProvidersBothWays) {
  const auto by_js = RawSha256Cid("provided by js1");
  auto r = js1_.Call({{"op", "provide"}, {"cid", by_js.ToString()}});
  ASSERT_TRUE(Flag(r, "ok")) << bj::serialize(r);
  EXPECT_TRUE(Has(Strings(r, "told"), b_->ID())) << bj::serialize(r);
  auto providers = Await<std::vector<p2p::AddrInfo>>(*b_, [&] { return b_->DHT().FindProviders(by_js, 1, 10s); });
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].id, Id(js1_));
  std::vector<std::string> addrs;
  for (const auto& m : providers[0].addrs) addrs.push_back(m.ToString());
  EXPECT_TRUE(Has(addrs, Transport(js1_.Addr()))) << ::testing::PrintToString(addrs);

  const auto by_us = RawSha256Cid("provided by A");
  auto provided = Await<Status>(*a_, [&] { return a_->DHT().Provide(by_us, 10s); });
  ASSERT_TRUE(provided) << provided.error().Text();
  r = js2_.Call({{"op", "findProviders"}, {"cid", by_us.ToString()}, {"max", 1}});
  ASSERT_TRUE(Flag(r, "ok")) << bj::serialize(r);
  EXPECT_EQ(PeerIds(r, "providers"), std::vector<std::string>{a_->ID()}) << bj::serialize(r);
  EXPECT_TRUE(Has(AddrsOf(r, "providers", a_->ID()), Transport(Addr(*a_)))) << bj::serialize(r);
}

// Values the js validator would never send: our node resets the stream,
// echoes nothing and keeps nothing.
TEST_F(KadInterop, RefusesRecordsThatDoNotValidate) {
  const auto bob = Json(Record("bob", 1000));
  auto tampered = Record("bob", 1000);
  tampered.sig->at(10) ^= 0x01;
  const struct {
    const char* name;
    std::string key, value;
  } cases[] = {
      {"user key of another name", "/kestrune/user/mallory", bob},
      {"user-by-pubkey key of another key", "/kestrune/user-by-pubkey/" + UserId("alice").key, bob},
      {"unknown kind of key", "/kestrune/profile/bob", bob},
      {"another namespace", "/other/bob", bob},
      {"bad signature", "/kestrune/user/bob", Json(tampered)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RawPut(*b_, c.key, c.value);
    EXPECT_EQ(Str(r, "outcome"), "reset") << bj::serialize(r);
    EXPECT_FALSE(Flag(r, "echoed"));
    EXPECT_EQ(Served(*b_, c.key), "");
    EXPECT_FALSE(Get(*b_, c.key));
  }
}

// The first claim of a name wins: an earlier record replaces the stored one,
// a later one is refused, and lookups converge on the earliest.
TEST_F(KadInterop, KeepsTheEarliestRecordOfAName) {
  const std::string key = std::string(handles::kUserKeyPrefix) + "carol";
  Solve({{"carol", 1000}, {"carol", 500}});
  const auto later = Json(Record("carol", 1000)), earlier = Json(Record("carol", 500));
  ASSERT_TRUE(Has(JsPut(js1_, key, later), b_->ID()));

  auto r = RawPut(*b_, key, earlier);
  EXPECT_TRUE(Flag(r, "echoed")) << bj::serialize(r);
  EXPECT_EQ(Served(*b_, key), earlier);

  r = RawPut(*b_, key, later);
  EXPECT_EQ(Str(r, "outcome"), "reset") << bj::serialize(r);
  EXPECT_FALSE(Flag(r, "echoed"));
  EXPECT_EQ(Served(*b_, key), earlier);

  EXPECT_EQ(GetText(*b_, key), earlier);
  EXPECT_EQ(GetText(*a_, key), earlier);  // A holds the later one, but the lookup finds the earlier one on B
}

// Our record validator and the js one reach the same verdicts, so the
// interop above rests on two independent readings of the rules.
TEST(KadValidatorInterop, OursAndJsAgree) {
  ASSERT_GE(sodium_init(), 0);
  JsPeer js("kad_peer.mjs");
  ASSERT_TRUE(js.Ready()) << "js peer did not start (is npm ci done in tests/interop?)";
  const handles::RecordValidator ours(identity::VerifyRecord);

  const auto& dave = Record("dave", 1000);
  const std::string user = "/kestrune/user/dave", by_pub = "/kestrune/user-by-pubkey/" + dave.pubkey;
  auto with = [&](auto change, bool resign = true) {
    auto r = dave;
    change(r);
    return Json(resign ? Resigned(r) : r);
  };
  // A channel handle record with its work done, and texts derived from it.
  static const testing::Identity creator = testing::Identity::Generate(), other = testing::Identity::Generate();
  static const std::string handle =
      testing::MakeChannelHandleRecord("dave_news", "news", creator, 1000, {"/ip4/192.0.2.1/tcp/1/p2p/x"});
  const std::string handle_key = "/kestrune/channel-handle/dave_news";
  auto handle_with = [&](const std::string& from, const std::string& to) {
    std::string out = handle;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  const auto sig_at = handle.find("\"sig_b64\":\"") + 11;
  const std::string handle_sig = handle.substr(sig_at, handle.find('"', sig_at) - sig_at);
  const std::string other_sig = crypto::testing::SignatureText(other, "something else");
  const struct {
    const char* name;
    std::string key, value, want;  // want: the error's start, empty when valid
  } cases[] = {
      {"valid under the user key", user, Json(dave), ""},
      {"valid under the user-by-pubkey key", by_pub, Json(dave), ""},
      {"home nodes are not signed", user, with([](auto& r) { r.home_nodes = std::vector<std::string>{"/ip4/1.2.3.4/tcp/1"}; }, false), ""},
      {"user key of another name", "/kestrune/user/eve", Json(dave), "user record key mismatch"},
      {"user-by-pubkey key of another key", by_pub + "x", Json(dave), "user-by-pub key mismatch"},
      {"not JSON", user, "{\"username\":", "decode user record"},
      {"not JSON under user-by-pubkey", by_pub, "[]", "decode user-by-pub record"},
      {"pubkey not a key text", "/kestrune/user/dave", with([](auto& r) { r.pubkey = "not+a+key"; }), "invalid pubkey"},
      {"signature of other bytes", user, with([](auto& r) { r.sig->at(0) ^= 1; }, false), "signature verification failed"},
      {"no signature", user, with([](auto& r) { r.sig.reset(); }, false), "signature verification failed"},
      {"difficulty 21", user, with([](auto& r) { r.pow_difficulty = 21; }), "pow difficulty 21 < min 22"},
      {"padded nonce", user, with([](auto& r) { r.pow_nonce = "AA=="; }), "bad pow nonce"},
      {"nonce that does not solve", user, with([](auto& r) { r.pow_nonce = "AAAA"; }), "pow check failed"},
      {"timestamp the work was not done for", user, with([](auto& r) { r.ts += 1; }), "pow check failed"},
      {"other kind of key", "/kestrune/profile/dave", Json(dave), "unknown_namespace"},
      {"user record under a channel handle key", "/kestrune/channel-handle/dave", Json(dave),
       "channel-handle key mismatch"},
      {"valid channel handle", handle_key, handle, ""},
      {"channel handle under another handle", handle_key + "x", handle, "channel-handle key mismatch"},
      {"not JSON under a channel handle key", handle_key, "[1]", "decode channel-handle record"},
      {"upper-case handle", "/kestrune/channel-handle/Dave_news", handle_with("\"dave_news\"", "\"Dave_news\""),
       "bad_format"},
      {"no home addresses", handle_key, handle_with("[\"/ip4/", "[],\"x\":[\"/ip4/"), "empty_multiaddrs"},
      {"handle work for another channel", handle_key, handle_with("\"news\"", "\"newz\""), "bad_pow"},
      {"handle signed by another key", handle_key, handle_with(handle_sig, other_sig), "bad_sig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mine = ours.Validate(c.key, AsBytes(c.value));
    auto theirs = js.Call({{"op", "validate"}, {"key", c.key}, {"value", B64(c.value)}});
    ASSERT_TRUE(Flag(theirs, "ok")) << bj::serialize(theirs);
    if (c.want.empty()) {
      EXPECT_TRUE(mine) << mine.error().Text();
      EXPECT_TRUE(Flag(theirs, "valid")) << bj::serialize(theirs);
    } else {
      EXPECT_TRUE(!mine && mine.error().Text().rfind(c.want, 0) == 0) << (mine ? "valid" : mine.error().Text());
      EXPECT_EQ(Str(theirs, "reason").rfind(c.want, 0), 0u) << bj::serialize(theirs);
    }
  }

  // Select reads only `ts` (and the bytes on a tie); it does not validate.
  auto at = [](int64_t ts, std::string x = "x") {
    protocol::UserRecord r;
    r.username = "dave";
    r.x25519_pub = std::move(x);
    r.ts = ts;
    return Json(r);
  };
  const struct {
    const char* name;
    std::vector<std::string> values;
    int want;  // index, or -1 for an error
  } selections[] = {
      {"smallest ts", {at(5), at(3), at(4)}, 1},
      {"tie to the smaller bytes", {at(7, "b"), at(7, "a")}, 1},
      {"tie to the proper prefix", {at(7) + " ", at(7)}, 1},
      {"undecodable values left out", {"nope", at(9)}, 1},
      {"nothing decodes", {"nope", "[]"}, -1},
      {"no values", {}, -1},
  };
  for (const auto& s : selections) {
    SCOPED_TRACE(s.name);
    std::vector<Bytes> values;
    bj::array b64;
    for (const auto& v : s.values) {
      values.emplace_back(v.begin(), v.end());
      b64.emplace_back(B64(v));
    }
    const auto mine = ours.Select(user, values);
    auto theirs = js.Call({{"op", "select"}, {"key", user}, {"values", b64}});
    if (s.want < 0) {
      EXPECT_FALSE(mine);
      EXPECT_TRUE(theirs.contains("reason")) << bj::serialize(theirs);
    } else {
      EXPECT_EQ(mine ? static_cast<int>(*mine) : -1, s.want);
      EXPECT_EQ(theirs.contains("index") ? theirs.at("index").as_int64() : -1, s.want) << bj::serialize(theirs);
    }
  }
}

}  // namespace
}  // namespace kestrune
