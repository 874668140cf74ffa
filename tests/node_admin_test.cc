// The admin API of a real node: the token on every endpoint, figures from
// real clients and stores, moderation that reaches open sessions, the log
// ring, and two nodes made neighbours through it.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <fmt/format.h>

#include "internal/adminapi/records.h"
#include "internal/protocol/errors.h"
#include "internal/protocol/frame.h"
#include "lib/base/encoding.h"
#include "lib/base/test_wait.h"
#include "lib/kv/kv.h"
#include "tests/support/http_client.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using adminapi::BanView;
using adminapi::ClientView;
using adminapi::NeighborsResponse;
using adminapi::QueueEntry;
using adminapi::Snapshot;
using adminapi::UserEntry;

constexpr char kToken[] = "admin-token-for-tests";

// Sends the node's own token with each request, so a call through here tests an endpoint's
// behaviour. Requests with a missing or wrong token go through HttpDo, which takes the headers as
// given.
HttpReply Api(TestNode& n, const std::string& method, const std::string& path, const std::string& body = "") {
  return HttpBearer(n.AdminPort(), n.AdminToken(), method, path, body);
}

// GET `path` and decode the answer as T.
template <class T>
T Fetch(TestNode& n, const std::string& path) {
  HttpReply r = Api(n, "GET", path);
  // These checks are EXPECT, not ASSERT, because gtest's fatal assertions need a function
  // returning void. After a failed decode the caller goes on with an empty T, and the test is
  // already marked as failed.
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json");
  auto v = json::Decode<T>(r.body);
  EXPECT_TRUE(v) << path << ": " << r.body;
  return v ? *v : T{};
}

struct Lines {
  std::vector<std::string> lines;
  // Ties the JSON member "lines" to the field, so that Fetch<Lines> can decode the log answer.
  static constexpr auto kJsonFields = std::make_tuple(json::Field("lines", &Lines::lines));
};

// The -1 for a missing entry cannot equal a real count, so the caller's own comparison fails too,
// next to the failure recorded here.
int64_t Records(const Snapshot& s, const std::string& name) {
  for (const auto& e : s.storage)
    if (e.name == name) return e.records;
  ADD_FAILURE() << "no storage entry " << name;
  return -1;
}

// A node with the admin API on, whose databases can be seeded before it
// starts.
class Admin : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) node_.DumpLog("node");
  }
  // Writes `value` under `key` into `bucket` of the database file `file` in
  // the node's working directory (the node must not be running).
  void Seed(const std::string& file, const std::string& bucket, const std::string& key, const std::string& value) {
    // The handle is local to this function, so it is gone by the time the test starts the node on
    // the same file.
    auto db = kv::Db::Open(node_.Dir() + "/" + file).value();
    // A fatal assertion in a helper returns from the helper only: the calling test goes on, marked
    // as failed.
    ASSERT_TRUE(db->EnsureBuckets({bucket}));
    ASSERT_TRUE(db->Update([&](kv::Txn& txn) { return txn.Put(bucket, key, value); }));
  }
  void SeedUser(const std::string& username, const Identity& id) {
    // The username becomes both the database key and a member of the record. It is pasted into the
    // JSON unescaped, so it must contain no quote or backslash. Doubled braces are fmt's way of
    // writing literal ones.
    Seed("relay_users.db", "users", username,
         fmt::format(R"({{"username":"{}","pubkey":"{}","x25519_pub":"","home_nodes":null,"ts":1,)"
                     R"("pow_difficulty":0,"pow_nonce":"","sig":null}})",
                     username, id.key));
  }

  // Constructed with the admin token but not started, so each test can seed databases first and
  // then call Start. gtest builds a new fixture for each test, so none inherits another's node.
  TestNode node_{{}, kToken};
};

TEST_F(Admin, EveryEndpointAnswersOnlyTheRightToken) {
  node_.Start();
  const std::string somebody(43, 'A');  // the key text of 32 zero bytes
  // The cases run in order against one node, so the ban is listed and lifted by the rows after it.
  // Deleting an unknown name and kicking a key with no session still answer 200. The last two rows
  // separate a known path with the wrong method (405) from an unknown path (404).
  struct Case {
    std::string method, path, body;
    int status;  // with the right token
  } cases[] = {
      {"GET", "/api/stats", "", 200},
      {"GET", "/api/clients", "", 200},
      {"GET", "/api/queue", "", 200},
      {"GET", "/api/users", "", 200},
      {"GET", "/api/logs", "", 200},
      {"POST", "/api/moderation/ban", R"({"pubkey":")" + somebody + R"(","reason":"r"})", 200},
      {"GET", "/api/moderation/bans", "", 200},
      {"DELETE", "/api/moderation/ban/" + somebody, "", 200},
      {"POST", "/api/moderation/kick", R"({"pubkey":")" + somebody + R"("})", 200},
      {"DELETE", "/api/handles/nobody", "", 200},
      {"DELETE", "/api/channels/nothing", "", 200},
      {"GET", "/api/neighbors", "", 200},
      {"POST", "/api/neighbors", R"({"multiaddr":"/ip4/127.0.0.1/tcp/1"})", 400},
      {"GET", "/api/neighbors/suggestions", "", 200},
      {"DELETE", "/api/neighbors/nobody", "", 200},
      {"GET", "/api/moderation/ban", "", 405},
      {"GET", "/api/unknown", "", 404},
  };
  const int port = node_.AdminPort();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Four ways to fail: no header, a wrong token, the right token after a lowercase scheme, and
    // the right token with no scheme. The third means that "Bearer" is matched with its case. The
    // 405 and 404 rows must also give 401 here, so the token is checked before path and method are
    // judged.
    for (const std::map<std::string, std::string>& headers : {std::map<std::string, std::string>{},
                                                              {{"Authorization", "Bearer wrong"}},
                                                              {{"Authorization", std::string("bearer ") + kToken}},
                                                              {{"Authorization", kToken}}}) {
      HttpReply r = HttpDo(port, c.method, c.path, headers, c.body);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
    }
    HttpReply r = Api(node_, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.Header("cache-control"), "no-store");
    }
    // Without this header a browser keeps the answers from scripts of other origins. It is checked
    // for the error statuses as well as for 200.
    EXPECT_EQ(r.Header("access-control-allow-origin"), "");
  }
  // The console itself needs no token.
  HttpReply page = HttpDo(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.Header("content-security-policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(page.Header("x-content-type-options"), "nosniff");
  // A body beyond the bound is refused before it reaches a handler.
  EXPECT_EQ(Api(node_, "POST", "/api/moderation/kick", std::string(100 * 1024, ' ')).status, 413);
}

TEST_F(Admin, FiguresComeFromRealClientsAndStores) {
  const Identity alice = Identity::Generate(), carol = Identity::Generate();
  SeedUser("alice", alice);
  Seed("channels.db", "channels", "c1", "{}");
  node_.Start();

  auto a = node_.Connect(alice);
  // An envelope for carol, who is offline, waits in the mailbox.
  protocol::SendMessage msg;
  msg.envelope = MakeEnvelope(alice, carol.key, "m1", NowSeconds());
  // The receipt comes from the recipient, carol, and names alice as the permitted sender. Its time
  // is 1, far in the past, and the send is still expected to succeed.
  msg.accept_receipt = MakeAcceptReceipt(carol, alice.key, 1);
  ASSERT_TRUE(a->Send(SendFrame(msg)));
  // Waiting for the ack makes sure the node has handled the envelope before the figures are
  // fetched.
  ASSERT_EQ(a->Read(), R"({"type":"send_ack","payload":{"envelope_id":"m1"}})");
  // A media blob of 1000 bytes.
  const std::string blob(1000, 'x');
  const std::string media_id = MediaId(blob);
  // The signature covers the media id followed by the size as a big-endian 64-bit integer, so 1000
  // ends in the bytes 03 E8. The size here must agree with size_bytes in the request. The
  // signature is base64url, while the blob itself uses standard base64.
  const std::string sig = Base64UrlEncode(AsBytes(alice.Sign(media_id + Int64BE(1000))));
  auto up = Request(*a, "media_upload",
                    fmt::format(R"({{"media_id":"{}","blob_b64":"{}","size_bytes":1000,"sig":"{}"}})", media_id,
                                Base64StdEncode(AsBytes(blob)), sig));
  ASSERT_EQ(up.type, "media_upload_ack") << up.payload;

  const Snapshot s = Fetch<Snapshot>(node_, "/api/stats");
  EXPECT_EQ(s.process.version, "dev");
  EXPECT_GE(s.process.num_tasks, 1);
  EXPECT_GT(s.process.sys_bytes, 0u);
  EXPECT_EQ(s.online.count, 1);
  EXPECT_EQ(s.dht.id, node_.PeerId());
  // Whether the node has found peers is left open; the two figures only have to agree.
  EXPECT_EQ(s.dht.bootstrapped, s.dht.peer_count > 0);
  EXPECT_EQ(s.media.used_bytes, 1000);
  // 10 << 30 is 10737418240 bytes, or 10 GiB. The int64_t is needed because the result does not
  // fit in a 32-bit int.
  EXPECT_EQ(s.media.limit_bytes, int64_t{10} << 30);
  EXPECT_EQ(s.messages.waiting, 1);
  EXPECT_EQ(s.messages.queued_offline, 1u);
  // With exactly seven entries and seven names looked up below, an added store fails here until it
  // is listed. The envelope waiting for carol shows in the message figures and in none of these
  // record counts.
  EXPECT_EQ(s.storage.size(), 7u);
  for (const auto& [name, records] : std::vector<std::pair<std::string, int64_t>>{
           {"users", 1}, {"channels", 1}, {"media", 1}, {"groups", 0}, {"push", 0}, {"bans", 0}, {"neighbors", 0}}) {
    EXPECT_EQ(Records(s, name), records) << name;
  }
  for (const auto& e : s.storage) EXPECT_GT(e.file_bytes, 0) << e.name;

  const auto clients = Fetch<std::vector<ClientView>>(node_, "/api/clients");
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].pubkey, alice.key);
  EXPECT_EQ(clients[0].username, "alice");
  EXPECT_TRUE(clients[0].ip.starts_with("127.0.0.1:")) << clients[0].ip;
  // connected_at is in milliseconds, hence the division; the 60 seconds leave room for a slow run.
  EXPECT_NEAR(clients[0].connected_at / 1000, NowSeconds(), 60);

  const auto queue = Fetch<std::vector<QueueEntry>>(node_, "/api/queue");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].pubkey, carol.key);
  // Only alice was seeded as a user, so carol's queue is listed by key with an empty username.
  EXPECT_EQ(queue[0].username, "");
  EXPECT_EQ(queue[0].count, 1);

  const auto users = Fetch<std::vector<UserEntry>>(node_, "/api/users");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].username, "alice");
  EXPECT_TRUE(users[0].online);

  // Freeing the username and deleting the channel.
  EXPECT_EQ(Api(node_, "DELETE", "/api/handles/alice").body, "{\"ok\":true}\n");
  EXPECT_TRUE(Fetch<std::vector<UserEntry>>(node_, "/api/users").empty());
  // Alice's session survives the loss of her username: she is still listed, now without a name.
  EXPECT_EQ(Fetch<std::vector<ClientView>>(node_, "/api/clients")[0].username, "");
  EXPECT_EQ(Api(node_, "DELETE", "/api/channels/c1").body, "{\"ok\":true}\n");
  const Snapshot after = Fetch<Snapshot>(node_, "/api/stats");
  EXPECT_EQ(Records(after, "users"), 0);
  EXPECT_EQ(Records(after, "channels"), 0);
}

TEST_F(Admin, BanEndsTheSessionAndRefusesTheKeyUntilUnbanned) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  SeedUser("alice", alice);
  node_.Start();
  auto a = node_.Connect(alice);
  auto b = node_.Connect(bob);

  HttpReply r = Api(node_, "POST", "/api/moderation/ban", R"({"pubkey":")" + alice.key + R"(","reason":"spam"})");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // Read returning nothing could also mean a timeout, so ClosedByPeer confirms that the node ended
  // the session.
  EXPECT_EQ(a->Read(), std::nullopt);
  EXPECT_TRUE(a->ClosedByPeer());
  {
    // Connects and authenticates by hand because the banned key still passes authentication. The
    // refusal arrives afterwards as an error frame, followed by the end of the session.
    WsClient again;
    ASSERT_TRUE(again.Connect(node_.Port()));
    ASSERT_TRUE(again.Authenticate(alice));
    EXPECT_EQ(again.Read(), protocol::ErrorFrame("banned"));
    EXPECT_EQ(again.Read(), std::nullopt);
  }
  // A second ban replaces the first.
  Api(node_, "POST", "/api/moderation/ban", R"({"PUBKEY":")" + alice.key + R"(","Reason":"again"})");
  // The second request spelled its members PUBKEY and Reason, so finding "again" below also shows
  // that member names match regardless of case.
  auto bans = Fetch<std::vector<BanView>>(node_, "/api/moderation/bans");
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].pubkey, alice.key);
  EXPECT_EQ(bans[0].username, "alice");
  EXPECT_EQ(bans[0].reason, "again");
  EXPECT_NEAR(bans[0].banned_at / 1000, NowSeconds(), 60);

  EXPECT_EQ(Api(node_, "DELETE", "/api/moderation/ban/" + alice.key).body, "{\"ok\":true}\n");
  EXPECT_TRUE(Fetch<std::vector<BanView>>(node_, "/api/moderation/bans").empty());
  auto a2 = node_.Connect(alice);
  // A banned key can authenticate too, so connecting proves little; an answered request shows that
  // the session is really served.
  EXPECT_EQ(Request(*a2, "register_push_token", R"({"token":"t","platform":"fcm","device_tag":"d"})").type, "ack");

  // A kick closes the session; the key may come back.
  const std::string kick = R"({"pubkey":")" + bob.key + R"("})";
  EXPECT_EQ(Api(node_, "POST", "/api/moderation/kick", kick).body, "{\"kicked\":true}\n");
  EXPECT_EQ(b->Read(), std::nullopt);
  EXPECT_TRUE(b->ClosedByPeer());
  // The session is already gone, so the same kick now reports false.
  EXPECT_EQ(Api(node_, "POST", "/api/moderation/kick", kick).body, "{\"kicked\":false}\n");
  auto b2 = node_.Connect(bob);
  // The two are alice's and bob's new sessions; the closed ones are no longer listed.
  EXPECT_EQ(Fetch<std::vector<ClientView>>(node_, "/api/clients").size(), 2u);
}

TEST_F(Admin, LogsEndpointReturnsTheRing) {
  node_.Start();
  const auto got = Fetch<Lines>(node_, "/api/logs").lines;
  // regex_match must cover the whole line, so each entry needs a date, a time and some text after
  // them.
  const std::regex dated(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+)");
  bool found = false;
  for (const auto& line : got) {
    EXPECT_TRUE(std::regex_match(line, dated)) << line;
    // The node id line proves that the ring holds this node's own output. The check after it keeps
    // the admin token out of the log.
    found = found || line.ends_with("DHT node id: " + node_.PeerId());
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
  EXPECT_TRUE(found);
}

TEST(AdminNeighbours, TwoNodesBecomeNeighboursThroughTheApi) {
  TestNode a({}, kToken), b({}, kToken);
  a.Start();
  b.Start();
  // Folds one neighbour entry into a string such as "both/active/connected", or "" when the peer
  // is not listed. Each call fetches anew, so WaitFor can poll it.
  auto state = [](TestNode& n, const std::string& peer) -> std::string {
    for (const auto& v : Fetch<NeighborsResponse>(n, "/api/neighbors").neighbors) {
      if (v.peer_id == peer) return v.direction + "/" + v.state + (v.connected ? "/connected" : "");
    }
    return "";
  };

  const auto self = Fetch<NeighborsResponse>(a, "/api/neighbors").self;
  EXPECT_EQ(self.peer_id, a.PeerId());
  EXPECT_EQ(self.multiaddrs, std::vector<std::string>{a.PeerAddr()});

  HttpReply r = Api(a, "POST", "/api/neighbors", R"({"multiaddr":")" + b.PeerAddr() + R"(","label":"bee"})");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // The POST answers before the link is up, so both sides are polled for up to 15 seconds. Only a
  // has added the other: it reports "both/active", while b reports "in/incoming" until it adds a
  // in turn.
  EXPECT_TRUE(WaitFor([&] { return state(a, b.PeerId()) == "both/active/connected"; }, 15s)) << state(a, b.PeerId());
  EXPECT_TRUE(WaitFor([&] { return state(b, a.PeerId()) == "in/incoming/connected"; }, 15s)) << state(b, a.PeerId());
  EXPECT_EQ(Fetch<NeighborsResponse>(a, "/api/neighbors").neighbors[0].label, "bee");

  r = Api(b, "POST", "/api/neighbors", R"({"multiaddr":")" + a.PeerAddr() + R"("})");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_TRUE(WaitFor([&] { return state(b, a.PeerId()) == "both/active/connected"; }, 15s)) << state(b, a.PeerId());

  // Refusals come back as the manager words them.
  r = Api(a, "POST", "/api/neighbors", R"({"multiaddr":")" + a.PeerAddr() + R"("})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"cannot add self\"}\n");

  EXPECT_EQ(Api(a, "DELETE", "/api/neighbors/" + b.PeerId()).body, "{\"ok\":true}\n");
  // The removing side drops the entry at once, so this is not polled. The other side learns of it
  // later and falls back to "out/pending"; the prefix test accepts it with or without
  // "/connected".
  EXPECT_EQ(state(a, b.PeerId()), "");
  EXPECT_TRUE(WaitFor([&] { return state(b, a.PeerId()).starts_with("out/pending"); }, 15s)) << state(b, a.PeerId());
  // This test has no fixture whose TearDown would dump the logs. Its checks are all non-fatal, so
  // control reaches this point even after a failure.
  if (::testing::Test::HasFailure()) {
    a.DumpLog("A");
    b.DumpLog("B");
  }
}

}  // namespace
}  // namespace kestrune::testing
