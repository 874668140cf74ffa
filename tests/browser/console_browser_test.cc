// The admin console in headless Chromium against a real node: the node is
// given users, connected clients, waiting envelopes, a media blob and a
// second node to befriend; console_test.mjs then signs in and works every
// tab through the page, and this test checks what the node did about it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/identity/store.h"
#include "internal/protocol/errors.h"
#include "lib/base/encoding.h"
#include "lib/kv/kv.h"
#include "tests/support/client_records.h"
#include "tests/support/http_client.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kToken[] = "console-test-token";
// Markup that would run script if the page ever parsed API text as HTML.
constexpr char kHostile[] = R"(<img src=x onerror="window.__pwned=1">)";

// Writes user records straight into a stopped node's user database: a name
// like kHostile cannot be registered through the client protocol.
void SeedUsers(const fs::path& db_path, const std::vector<std::pair<std::string, Identity>>& users) {
  auto db = kv::Db::Open(db_path.string());
  ASSERT_TRUE(db) << db.error().Text();
  auto store = identity::Store::New(std::move(*db));
  ASSERT_TRUE(store) << store.error().Text();
  for (const auto& [name, id] : users) ASSERT_TRUE((*store)->Put(MakeUserRecord(name, id, NowSeconds(), 8)));
  ASSERT_TRUE((*store)->Close());
}

// Reads (and drops) whatever still comes until the node closes the
// connection; false if it is still open after `within`.
bool ClosedByNode(WsClient& c, std::chrono::milliseconds within = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!c.Read(200ms) && c.ClosedByPeer()) return true;
  }
  return false;
}

std::string Str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : "<not a string>"; }

boost::json::value GetJson(const TestNode& node, const std::string& target) {
  HttpReply r = HttpBearer(node.AdminPort(), node.AdminToken(), "GET", target);
  EXPECT_EQ(r.status, 200) << target << ": " << r.body;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  EXPECT_FALSE(ec) << target << ": " << r.body;
  return v;
}

TEST(ConsoleBrowser, EveryTabAgainstARealNode) {
  ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is missing: install Debian's chromium (scripts/install-deps.sh)";
  ASSERT_TRUE(fs::exists(NODEJS)) << "Node.js not found at configure time";
  ASSERT_TRUE(fs::exists(fs::path(BROWSER_DIR) / "node_modules" / "playwright-core"))
      << "playwright-core is missing: run npm ci in " << BROWSER_DIR;

  const Identity alice = Identity::Generate(), bob = Identity::Generate(), mallory = Identity::Generate(),
                 eve = Identity::Generate();
  TestNode a({}, kToken);
  // On failure, what the node logged.
  struct DumpOnFailure {
    TestNode& node;
    ~DumpOnFailure() {
      if (::testing::Test::HasFailure()) node.DumpLog("node");
    }
  } dump{a};
  SeedUsers(fs::path(a.Dir()) / "relay_users.db", {{"alice", alice}, {"bob", bob}, {kHostile, mallory}});
  a.Start();
  // The second node knows the first from its start, so the first one
  // suggests it as a neighbour.
  TestNode b({"-bootstrap-peer", a.PeerAddr()});
  b.Start();

  auto alice_ws = a.Connect(alice);
  auto mallory_ws = a.Connect(mallory);
  auto eve_ws = a.Connect(eve);
  // Two envelopes wait for bob, who is offline.
  for (int i = 0; i < 2; ++i) {
    protocol::SendMessage msg;
    const int64_t ts = NowSeconds() + i;
    msg.envelope = MakeEnvelope(alice, bob.key, fmt::format("waiting-{}", i), ts);
    msg.pow = SolvePow(alice.key, bob.key, ts);
    ASSERT_TRUE(alice_ws->Send(SendFrame(msg)));
    ASSERT_EQ(alice_ws->Read(), fmt::format(R"({{"type":"send_ack","payload":{{"envelope_id":"waiting-{}"}}}})", i));
  }
  // Storing them logs a wake-up attempt: the line the Logs tab filters for.
  ASSERT_TRUE(a.Proc().WaitForLine("push: no tokens for offline recipient"));
  // 1536 bytes of media, shown as 1.5 KB.
  const std::string blob(1536, 'm');
  const std::string media_id = MediaId(blob);
  const std::string sig = Base64UrlEncode(AsBytes(alice.Sign(media_id + Int64BE(1536))));
  ASSERT_EQ(Request(*alice_ws, "media_upload",
                    fmt::format(R"({{"media_id":"{}","blob_b64":"{}","size_bytes":1536,"sig":"{}"}})", media_id,
                                Base64StdEncode(AsBytes(blob)), sig))
                .type,
            "media_upload_ack");

  namespace json = boost::json;
  const json::object config{
      {"url", fmt::format("http://127.0.0.1:{}/", a.AdminPort())},
      {"token", kToken},
      {"shots", SCREENSHOT_DIR},
      {"nodeId", a.PeerId()},
      {"mediaUsed", "1.5 KB"},
      {"userCount", 3},
      {"users", {"alice", "bob", kHostile}},
      {"hostile", kHostile},
      {"queued", {{"username", "bob"}, {"count", 2}}},
      {"kick", {{"key", alice.key}, {"username", "alice"}}},
      {"banCancelled", {{"key", mallory.key}, {"username", kHostile}}},
      {"banWithReason", {{"key", eve.key}, {"reason", kHostile}}},
      {"logNeedle", "PUSH: NO TOKENS"},
      {"neighbor", {{"addr", b.PeerAddr()}, {"peerId", b.PeerId()}, {"label", "peer-b"}}},
  };
  ProcessOptions o;
  o.args = {std::string(BROWSER_DIR) + "/console_test.mjs", json::serialize(config)};
  o.cwd = BROWSER_DIR;
  Process driver(NODEJS, o);
  const auto status = driver.Wait(240s);
  for (const auto& line : driver.Lines()) std::fprintf(stderr, "%s\n", line.c_str());
  ASSERT_EQ(status, 0) << "the browser driver failed (see its steps above; screenshots in " << SCREENSHOT_DIR << ")";

  // Kick and both bans ended the sessions.
  EXPECT_TRUE(ClosedByNode(*alice_ws)) << "kicked";
  EXPECT_TRUE(ClosedByNode(*mallory_ws)) << "banned with no reason";
  EXPECT_TRUE(ClosedByNode(*eve_ws)) << "banned, then unbanned";

  // Mallory's ban, with the empty reason of the cancelled prompt, stands;
  // Eve's was lifted.
  const auto bans = GetJson(a, "/api/moderation/bans");
  ASSERT_TRUE(bans.is_array()) << bans;
  ASSERT_EQ(bans.as_array().size(), 1u) << bans;
  EXPECT_EQ(Str(bans.at(0).at("pubkey")), mallory.key);
  EXPECT_EQ(Str(bans.at(0).at("reason")), "");
  // The handshake succeeds either way; a banned key is then told and
  // disconnected.
  auto mallory_again = a.Connect(mallory);
  EXPECT_EQ(mallory_again->Read(), protocol::ErrorFrame("banned"));
  EXPECT_TRUE(ClosedByNode(*mallory_again));
  auto eve_again = a.Connect(eve);
  EXPECT_EQ(eve_again->Read(500ms), std::nullopt);
  EXPECT_FALSE(eve_again->ClosedByPeer()) << "the unbanned key is let in";

  // Both deleted names are free; alice's stays.
  const auto users = GetJson(a, "/api/users");
  ASSERT_TRUE(users.is_array()) << users;
  ASSERT_EQ(users.as_array().size(), 1u) << users;
  EXPECT_EQ(Str(users.at(0).at("username")), "alice");

  // The neighbour added from the suggestions, with no label, remains.
  const auto neighbors = GetJson(a, "/api/neighbors");
  const auto& list = neighbors.at("neighbors").as_array();
  ASSERT_EQ(list.size(), 1u) << neighbors;
  EXPECT_EQ(Str(list.at(0).at("peerID")), b.PeerId());
  EXPECT_EQ(Str(list.at(0).at("label")), "");

  for (const char* tab : {"signin", "overview", "moderation", "logs", "neighbors"}) {
    EXPECT_TRUE(fs::exists(fs::path(SCREENSHOT_DIR) / (std::string(tab) + ".png"))) << tab;
  }
}

}  // namespace
}  // namespace kestrune::testing
