// Our host against a real js-libp2p peer (tests/interop/peer.mjs), both ways,
// on loopback. Every wait on the js side is bounded.
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "internal/dht/node.h"
#include "lib/p2p/host.h"
#include "lib/p2p/identify.h"
#include "lib/p2p/ping.h"
#include "lib/p2p/test_keys.h"
#include "tests/interop/js_peer.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::JsPeer;
namespace json = boost::json;
// Both names are registered on our host in SetUp. The tests also open kEcho and kSink streams
// towards js, so the js peer has to serve the same two protocols.
constexpr std::string_view kEcho = "/test/echo/1.0.0";
constexpr std::string_view kSink = "/test/sink/1.0.0";

// Throws when the value is not an array of strings, so a malformed js answer fails the test
// instead of reading as an empty list.
std::vector<std::string> Strings(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.push_back(json::value_to<std::string>(e));
  return out;
}

bool Has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Builds the protocol list NewStream takes. The explicit std::string conversion is needed because
// a string_view such as kEcho does not convert implicitly.
template <class... T>
std::vector<std::string> P(T... t) {
  return {std::string(t)...};
}

// Writes each chunk back before reading the next, so it holds one chunk at a time whatever the
// stream's length. An empty read is the end of the sender's data. Closing our write side then is
// what lets the other end's read-to-end finish.
p2p::Task<void> Echo(p2p::Stream s) {
  for (;;) {
    auto r = co_await s.Read();
    if (!r || r->empty()) break;
    if (!co_await s.Write(*r)) co_return;
  }
  (void)co_await s.CloseWrite();
}

// Reads everything and answers "<bytes> <sha-256 hex>".
p2p::Task<void> Sink(p2p::Stream s) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  size_t n = 0;
  for (;;) {
    auto r = co_await s.Read();
    // A failed read ends without a reply, so a broken stream can never pass as a short but
    // complete transfer. Only the empty read below leads to the digest.
    if (!r) co_return;
    if (r->empty()) break;
    n += r->size();
    crypto_hash_sha256_update(&st, r->data(), r->size());
  }
  uint8_t digest[32];
  crypto_hash_sha256_final(&st, digest);
  std::string reply = std::to_string(n) + " " + HexEncode(ByteView(digest, 32));
  (void)co_await s.Write(AsBytes(reply));
  (void)co_await s.CloseWrite();
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already initialised, as it is from the second test
    // in this process on, so only a negative result counts as failure.
    if (sodium_init() < 0) GTEST_SKIP();
    auto n = dht::Node::New(0, nullptr, {dht::WithIdentity(p2p::PrivateKey::GenerateEd25519())});
    ASSERT_TRUE(n) << n.error().Text();
    node_ = std::move(*n);
    // The handlers go in before any test lets js dial, because identify reports the protocols
    // registered at that time and the first test looks for both names.
    host().SetStreamHandler(std::string(kEcho), Echo);
    host().SetStreamHandler(std::string(kSink), Sink);
    ASSERT_TRUE(js_.Ready()) << "js peer did not start (is npm ci done in tests/interop?)";
  }
  p2p::Host& host() { return node_->Host(); }
  // Our loopback address with /p2p, as js dials it.
  std::string OurAddr() {
    for (const auto& a : node_->Addrs())
      if (a.rfind("/ip4/127.0.0.1/", 0) == 0) return a + "/p2p/" + node_->ID();
    return {};
  }
  p2p::PeerId JsId() { return p2p::PeerId::Parse(js_.PeerId()).value(); }
  p2p::AddrInfo JsInfo() { return p2p::AddrInfo::FromP2pAddr(p2p::Multiaddr::Parse(js_.Addr()).value()).value(); }

  std::unique_ptr<dht::Node> node_;
  // Constructed with the fixture, so the child process is already starting while SetUp builds the
  // node. Declared after node_ and therefore destroyed first: js is stopped while our host still
  // exists.
  JsPeer js_{"peer.mjs"};
};

TEST_F(Interop, JsDialsUsIdentifiesAndPings) {
  auto r = js_.Call({{"op", "dial"}, {"addr", OurAddr()}});
  ASSERT_TRUE(r.at("ok").as_bool()) << json::serialize(r);
  // The peer ID js sees is the one the node logs.
  EXPECT_EQ(json::value_to<std::string>(r.at("remotePeer")), node_->ID());
  EXPECT_EQ(json::value_to<std::string>(r.at("identifiedPeer")), node_->ID());
  auto protocols = Strings(r.at("protocols"));
  for (auto p : {kEcho, kSink, std::string_view("/ipfs/id/1.0.0"), std::string_view("/ipfs/id/push/1.0.0"),
                 std::string_view("/ipfs/ping/1.0.0")}) {
    EXPECT_TRUE(Has(protocols, p)) << p;
  }
  auto listen = Strings(r.at("listenAddrs"));
  EXPECT_TRUE(std::any_of(listen.begin(), listen.end(), [&](const std::string& a) {
    return OurAddr().rfind(a, 0) == 0;
  })) << json::serialize(r.at("listenAddrs"));
  EXPECT_EQ(json::value_to<std::string>(r.at("publicKey")), HexEncode(host().Identity().GetPublic().value().Marshal()));
  EXPECT_EQ(json::value_to<std::string>(r.at("agentVersion")), "kestrune/0.1.0");
  // The port is left out of the comparison because it varies from run to run.
  EXPECT_EQ(json::value_to<std::string>(r.at("observedAddr")).rfind("/ip4/127.0.0.1/tcp/", 0), 0u);

  auto ping = js_.Call({{"op", "ping"}, {"addr", OurAddr()}});
  EXPECT_TRUE(ping.at("ok").as_bool()) << json::serialize(ping);
  EXPECT_EQ(node_->PeerCount(), 1u);

  // Our identify of the js peer ran too.
  bool learned = false;
  // Our identify runs independently of the js calls, so its result is polled for, up to 500 times
  // 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !learned; ++i, std::this_thread::sleep_for(10ms)) {
    learned = Has(host().Peerstore().Protocols(JsId()), kEcho);
  }
  EXPECT_TRUE(learned);
  EXPECT_EQ(host().Peerstore().AgentVersion(JsId()).rfind("js-libp2p/", 0), 0u) << host().Peerstore().AgentVersion(JsId());
}

TEST_F(Interop, WeDialJsEchoAndPing) {
  p2p::AddrInfo info = JsInfo();
  // Set as the coroutine's last step, so the ASSERT after RunBlocking stops the test if any early
  // co_return was taken. gtest's ASSERT macros expand to a plain return, which a coroutine does
  // not allow, hence ADD_FAILURE with co_return inside.
  bool ok = false;
  host().RunBlocking([&]() -> p2p::Task<void> {
    auto st = co_await host().Connect(info, 10s);
    if (!st) {
      ADD_FAILURE() << st.error().Text();
      co_return;
    }
    auto rtt = co_await p2p::Ping(host(), info.id, 10s);
    EXPECT_TRUE(rtt) << rtt.error().Text();
    auto s = co_await host().NewStream(info.id, P(kEcho), 10s);
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      co_return;
    }
    EXPECT_TRUE(co_await s->Write(AsBytes("hello js")));
    // The echo ends when it sees our end of data. Without this close, ReadAll would wait for an
    // end that does not come.
    EXPECT_TRUE(co_await s->CloseWrite());
    auto all = co_await s->ReadAll(100);
    EXPECT_TRUE(all && AsText(*all) == "hello js");
    ok = true;
  });
  ASSERT_TRUE(ok);
  // The same connection seen from the js end: it must list us as a peer and have learned our
  // protocols through identify.
  auto conns = js_.Call({{"op", "connections"}});
  EXPECT_TRUE(Has(Strings(conns.at("peers")), node_->ID()));
  auto info_js = js_.Call({{"op", "peerInfo"}, {"peer", node_->ID()}});
  ASSERT_TRUE(info_js.at("ok").as_bool()) << json::serialize(info_js);
  EXPECT_TRUE(Has(Strings(info_js.at("protocols")), kEcho));
}

TEST_F(Interop, HundredConcurrentEchoStreamsBothWays) {
  constexpr int kStreams = 100;
  constexpr int kSize = 100 * 1024;
  auto r = js_.Call({{"op", "echo"}, {"addr", OurAddr()}, {"streams", kStreams}, {"size", kSize}});
  ASSERT_TRUE(r.at("ok").as_bool()) << json::serialize(r);
  EXPECT_EQ(r.at("good").as_int64(), kStreams);  // every js stream got its bytes back

  p2p::AddrInfo info = JsInfo();
  host().RunBlocking([&]() -> p2p::Task<void> { (void)co_await host().Connect(info, 10s); });
  std::atomic<int> good{0}, done{0};
  for (int i = 0; i < kStreams; ++i) {
    host().Spawn([&, i]() -> p2p::Task<void> {
      auto s = co_await host().NewStream(info.id, P(kEcho), 20s);
      if (s) {
        // Each stream carries its own byte value, 0 to 99, so data delivered to the wrong stream
        // fails the comparison. The buffer is shared because the writer and the reader are
        // separate coroutines and either may finish last.
        auto data = std::make_shared<Bytes>(kSize, static_cast<uint8_t>(i));
        s->SetDeadline(60s);
        // Writing runs beside reading, so echoed bytes are drained while the rest is still being
        // sent and neither direction has to wait for the other to finish.
        host().Spawn([stream = *s, data]() mutable -> p2p::Task<void> {
          if (co_await stream.Write(*data)) (void)co_await stream.CloseWrite();
        });
        // One byte more than expected is allowed for, so an echo that is too long shows up as a
        // mismatch.
        auto all = co_await s->ReadAll(kSize + 1);
        if (all && *all == *data) good++;
      }
      // Counted on failure too, and after good, so once done reaches kStreams the value of good is
      // final.
      done++;
    });
  }
  // 9000 waits of 10 ms make 90 seconds, more than the 20 seconds for opening a stream plus its
  // 60-second deadline.
  for (int i = 0; i < 9000 && done < kStreams; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, kStreams);
  EXPECT_EQ(good, kStreams);
}

TEST_F(Interop, SixtyFourMiBEachWayUnderFlowControl) {
  constexpr int kSize = 64 * 1024 * 1024;
  auto r = js_.Call({{"op", "sink"}, {"addr", OurAddr()}, {"size", kSize}});
  ASSERT_TRUE(r.at("ok").as_bool()) << json::serialize(r);
  EXPECT_EQ(json::value_to<std::string>(r.at("reply")), json::value_to<std::string>(r.at("expect")));

  p2p::AddrInfo info = JsInfo();
  std::string reply;
  Bytes data(kSize);
  // Marks every 4096th byte with its block number modulo 256, so the pattern repeats each 1 MiB.
  // Blocks lost or swapped within such a span change the digest, which an all-zero buffer would
  // not show for a swap.
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<uint8_t>(i / 4096);
  host().RunBlocking([&]() -> p2p::Task<void> {
    auto s = co_await host().NewStream(info.id, P(kSink), 10s);
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      co_return;
    }
    s->SetDeadline(120s);
    auto st = co_await s->Write(data);
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    (void)co_await s->CloseWrite();
    // The expected reply is 73 characters, "67108864", a space and 64 hex digits, so 200 is ample.
    auto all = co_await s->ReadAll(200);
    if (all) reply = std::string(AsText(*all));
  });
  uint8_t digest[32];
  crypto_hash_sha256(digest, data.data(), data.size());
  // Must match the format Sink uses for its own replies, since the js sink answers the same way.
  EXPECT_EQ(reply, std::to_string(kSize) + " " + HexEncode(ByteView(digest, 32)));
}

// js-libp2p accepts the Noise identity signature and the identify of a host
// whose key is RSA or Secp256k1. (js-libp2p encodes ECDSA keys its own way
// rather than as PKIX and signs them without DER, so ECDSA is left out.)
TEST_F(Interop, HostsWithRsaAndSecp256k1IdentitiesHandshakeWithJs) {
  for (const auto& k : p2p::testing::kTestKeys) {
    if (k.type != p2p::KeyType::kRsa && k.type != p2p::KeyType::kSecp256k1) continue;
    SCOPED_TRACE(k.name);
    auto key = p2p::PrivateKey::Unmarshal(HexDecode(k.private_hex).value()).value();
    // Each key gets a node of its own, gone at the end of the iteration. The fixture's js peer
    // serves them all.
    auto n = dht::Node::New(0, nullptr, {dht::WithIdentity(key)});
    ASSERT_TRUE(n) << n.error().Text();
    // Checked before js is involved, so a wrong peer ID derivation is told apart from a failed
    // handshake.
    ASSERT_EQ((*n)->ID(), k.peer_id);
    std::string addr;
    for (const auto& a : (*n)->Addrs())
      if (a.rfind("/ip4/127.0.0.1/", 0) == 0) addr = a + "/p2p/" + (*n)->ID();
    auto dialled = js_.Call({{"op", "dial"}, {"addr", addr}});
    ASSERT_TRUE(dialled.at("ok").as_bool()) << json::serialize(dialled);
    EXPECT_EQ(json::value_to<std::string>(dialled.at("identifiedPeer")), k.peer_id);
    EXPECT_EQ(json::value_to<std::string>(dialled.at("publicKey")), k.public_hex);
    auto ping = js_.Call({{"op", "ping"}, {"addr", addr}});
    EXPECT_TRUE(ping.at("ok").as_bool()) << json::serialize(ping);
  }
}

}  // namespace
}  // namespace kestrune
