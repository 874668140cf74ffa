// A real node that runs out of room for its databases: writes that add data
// are answered "storage_full" (each feature in its own error form), while
// clients still authenticate, stored envelopes are still delivered and
// acknowledged, and nothing acknowledged is lost.
#include <sodium.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "internal/crypto/test_documents.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "lib/base/encoding.h"
#include "lib/json/codec.h"
#include "tests/support/channel_documents.h"
#include "tests/support/http_client.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "storage-token-for-tests";

std::string Send(const Identity& from, const Identity& to, const std::string& id, size_t payload_bytes) {
  protocol::SendMessage msg;
  msg.envelope = MakeEnvelope(from, to.key, id, NowSeconds(), std::string(payload_bytes, 'p'));
  msg.accept_receipt = MakeAcceptReceipt(to, from.key, 1);
  return SendFrame(msg);
}

std::string SendAck(const std::string& id) { return R"({"type":"send_ack","payload":{"envelope_id":")" + id + "\"}}"; }

std::string MediaUpload(const Identity& id, const std::string& blob) {
  const std::string media_id = MediaId(blob);
  const std::string sig = Base64UrlEncode(AsBytes(id.Sign(media_id + Int64BE(1))));
  return fmt::format(R"({{"media_id":"{}","blob_b64":"{}","size_bytes":1,"sig":"{}"}})", media_id,
                     Base64StdEncode(AsBytes(blob)), sig);
}

std::string BackupUpload(const Identity& id, int64_t ts, const std::string& blob) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                     reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
  const std::string sig =
      id.Sign("kestrune/backup-upload/v1" + std::string(id.pub.begin(), id.pub.end()) + Int64BE(ts) + digest);
  return fmt::format(R"({{"ts_ms":{},"blob_b64":"{}","sig_b64":"{}"}})", ts, Base64StdEncode(AsBytes(blob)),
                     Base64StdEncode(AsBytes(sig)));
}

std::string Frame(std::string_view type, const std::string& payload) {
  return fmt::format(R"({{"type":"{}","payload":{}}})", type, payload);
}

std::string ChannelFull(std::string_view channel) {
  return fmt::format(R"({{"type":"channel_error","payload":{{"channel_id":"{}","reason":"storage_full"}}}})", channel);
}

protocol::PreKeyBundlePublication Prekeys(const std::string& identity_pub) {
  protocol::PreKeyBundlePublication b;
  b.identity_pub = identity_pub;
  b.signed_prekey = protocol::PreKeyEntry{1, Bytes{1, 2, 3}};
  b.signed_kyber_prekey = protocol::SignedKyberPreKeyEntry{2, Bytes{4, 5}, Bytes{6}};
  b.one_time_prekeys = std::vector<protocol::PreKeyEntry>{protocol::PreKeyEntry{1, Bytes{1}}};
  return b;
}

std::string ChannelRequest(std::string_view field, const std::string& doc) {
  return fmt::format(R"({{"channel_id":"news",{}:{}}})", Quoted(field), Quoted(doc));
}

// Distinct blobs of `size` bytes.
std::string Blob(int n, size_t size) {
  std::string b(size, static_cast<char>('a' + n % 26));
  b.replace(0, std::to_string(n).size(), std::to_string(n));
  return b;
}

// kestrune_limit_refusals_total{limit="storage_full"} from /metrics.
double StorageRefusals(const TestNode& node) {
  const HttpReply r = HttpBearer(node.AdminPort(), kToken, "GET", "/metrics");
  const std::string name = "kestrune_limit_refusals_total{limit=\"storage_full\"} ";
  const size_t at = r.body.find(name);
  if (at == std::string::npos) return -1;
  return std::stod(r.body.substr(at + name.size()));
}

class Storage : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) node_.DumpLog("node");
  }
  TestNode node_{{"-db-budget-mb", "4"}, kToken};
};

// The databases fill up under a 4 MiB budget: envelopes for an offline user,
// then media, are taken until the node answers "storage_full". Restarted
// (SIGKILL) with a budget below what it holds, the node refuses every kind
// of write that adds data, yet a fresh client authenticates, the offline
// user receives every envelope its senders were told is safe, and its
// acknowledgements remove them.
TEST_F(Storage, FullNodeRefusesNewDataButDeliversAndRemovesWhatItHolds) {
  node_.Start();
  const Identity alice = Identity::Generate(), bob = Identity::Generate(), admin = Identity::Generate();
  auto a = node_.Connect(alice);
  auto ch = node_.Connect(admin);
  // Alice registered, and a channel with a post, for the refusals below.
  const protocol::UserRecord alice_record = MakeUserRecord("alice", alice, 1);
  ASSERT_EQ(Request(*a, "register_user", json::Encode(alice_record), 30s).type, "ack");
  const std::string snap = ChannelSnapshot("news", 0, admin, admin, {&admin});
  ASSERT_EQ(Request(*ch, "channel_state_publish",
                    fmt::format(R"({{"channel_id":"news","snapshot_json":{},"sig_b64":"{}"}})", Quoted(snap),
                                crypto::testing::SignatureText(admin, snap)))
                .type,
            "channel_state_publish_ack");
  ASSERT_EQ(
      Request(*ch, "channel_post_publish", ChannelRequest("post_json", PostDoc("news", "p1", admin, 1, 100))).type,
      "channel_post_publish_ack");

  std::vector<std::string> acknowledged;
  for (int i = 0; i < 16; ++i) {
    const std::string id = "early" + std::to_string(i);
    ASSERT_TRUE(a->Send(Send(alice, bob, id, 64 << 10)));
    ASSERT_EQ(a->Read(), SendAck(id));
    acknowledged.push_back(id);
  }
  FrameReply reply;
  int uploads = 0;
  for (; uploads < 64; ++uploads) {
    reply = Request(*a, "media_upload", MediaUpload(alice, Blob(uploads, 256 << 10)));
    if (reply.type != "media_upload_ack") break;
  }
  EXPECT_GT(uploads, 0);
  EXPECT_EQ(reply.payload, fmt::format(R"({{"media_id":"{}","reason":"storage_full"}})",
                                       MediaId(Blob(uploads, 256 << 10))));
  // Envelopes too, until one is refused: the sender is told, and keeps it.
  std::string refused;
  for (int i = 0; i < 64 && refused.empty(); ++i) {
    const std::string id = "late" + std::to_string(i);
    ASSERT_TRUE(a->Send(Send(alice, bob, id, 32 << 10)));
    auto answer = a->Read();
    ASSERT_TRUE(answer);
    if (*answer == SendAck(id)) {
      acknowledged.push_back(id);
    } else {
      EXPECT_EQ(*answer, ReasonError("storage_full"));
      refused = id;
    }
  }
  EXPECT_FALSE(refused.empty());
  EXPECT_GT(StorageRefusals(node_), 1);
  a.reset();
  ch.reset();

  // A budget of 1 MiB for databases holding about 4: full from the start.
  node_.Kill();
  node_.SetArgs({"-db-budget-mb", "1"});
  node_.Start();
  ASSERT_TRUE(node_.Proc().WaitForLine("storage full, refusing writes that add data: the databases hold", 5s));
  const Identity carol = Identity::Generate();
  auto c = node_.Connect(carol);  // authentication writes nothing
  a = node_.Connect(alice);
  ch = node_.Connect(admin);
  const std::string full = ReasonError("storage_full");
  const std::string tiny = "tiny";
  const std::string group = fmt::format(
      R"({{"group_id":"g1","name":"G","created_at_ms":1,"created_by_pub_key":"{0}","version":0,)"
      R"("members":[{{"pub_key":"{0}","role":"ADMIN","added_at_ms":1,"added_by_pub_key":"{0}"}}],)"
      R"("signed_by_admin_pub_key":"{0}","signed_at_ms":2}})",
      carol.key);
  const std::string other = ChannelSnapshot("other", 0, carol, carol, {&carol});
  const struct {
    const char* what;
    WsClient* client;
    std::string frame;
    std::string want;
  } refusals[] = {
      {"envelope for an offline user", c.get(), Send(carol, bob, "x1", 10), full},
      {"media", c.get(), Frame("media_upload", MediaUpload(carol, tiny)),
       fmt::format(R"({{"type":"media_error","payload":{{"media_id":"{}","reason":"storage_full"}}}})", MediaId(tiny))},
      {"backup", c.get(), Frame("backup_upload", BackupUpload(carol, 1, "state")),
       R"({"type":"backup_error","payload":{"reason":"storage_full"}})"},
      {"comment", c.get(),
       Frame("channel_comment_publish", ChannelRequest("comment_json", CommentDoc("news", "p1", "c1", carol, 1, 200))),
       ChannelFull("news")},
      {"post", ch.get(),
       Frame("channel_post_publish", ChannelRequest("post_json", PostDoc("news", "p2", admin, 1, 200))),
       ChannelFull("news")},
      {"subscription", c.get(), Frame("channel_subscribe", R"({"channel_id":"news"})"), ChannelFull("news")},
      {"channel state", c.get(),
       Frame("channel_state_publish",
             fmt::format(R"({{"channel_id":"other","snapshot_json":{},"sig_b64":"{}"}})", Quoted(other),
                         crypto::testing::SignatureText(carol, other))),
       ChannelFull("other")},
      {"group state", c.get(),
       Frame("group_state_publish", fmt::format(R"({{"group_id":"g1","snapshot_json":{},"sig_b64":"{}"}})",
                                                Quoted(group), crypto::testing::SignatureText(carol, group))),
       R"({"type":"group_error","payload":{"group_id":"g1","reason":"storage_full"}})"},
      {"registration", c.get(), Frame("register_user", json::Encode(MakeUserRecord("carol", carol, 1))), full},
      {"prekeys", a.get(), Frame("publish_prekeys", json::Encode(Prekeys(alice_record.x25519_pub))), full},
      {"invite", c.get(),
       protocol::EncodeFrame("publish_invite", protocol::PublishInviteRequest{MakeInvite(carol, NowSeconds() + 60)}),
       full},
      {"revocation", c.get(), protocol::EncodeFrame("publish_revocation", MakeRevocation(carol, alice.key)), full},
      {"push token", c.get(), Frame("register_push_token", R"({"token":"t","platform":"fcm","device_tag":"d"})"),
       full},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(r.client->Send(r.frame));
    EXPECT_EQ(r.client->Read(30s), r.want);
  }
  // Every envelope a sender was told is safe is there; live delivery needs
  // no disk.
  auto b = node_.Connect(bob);
  std::set<std::string> delivered;
  for (size_t i = 0; i < acknowledged.size(); ++i) {
    auto env = ReadEnvelope(*b);
    ASSERT_TRUE(env);
    delivered.insert(env->id);
  }
  EXPECT_EQ(delivered, std::set<std::string>(acknowledged.begin(), acknowledged.end()));
  ASSERT_TRUE(c->Send(Send(carol, bob, "live", 10)));
  EXPECT_EQ(c->Read(), SendAck("live"));
  auto live = ReadEnvelope(*b);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->id, "live");

  // Every acknowledgement commits on the full node; nothing comes again.
  for (const auto& id : acknowledged) {
    ASSERT_TRUE(b->Send(R"({"type":"envelope_ack","payload":{"envelope_id":")" + id + R"("}})"));
  }
  ASSERT_TRUE(b->Send(R"({"type":"send_message","payload":{}})"));
  ASSERT_TRUE(b->Read());  // served after every acknowledgement before it
  auto again = node_.Connect(bob);
  EXPECT_FALSE(again->Read(300ms)) << "an acknowledged envelope came again";
  EXPECT_GT(StorageRefusals(node_), 5);
}

// A reserve larger than the volume's free space: the node starts, says why
// it is full, refuses what would be stored, and still relays live.
TEST(StorageReserve, VolumeUnderTheReserveRefusesStoredDataOnly) {
  TestNode node({"-storage-reserve-mb", "1000000000"});
  node.Start();
  ASSERT_TRUE(node.Proc().WaitForLine("storage full, refusing writes that add data: the volume of", 5s));
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = node.Connect(alice);
  ASSERT_TRUE(a->Send(Send(alice, bob, "stored", 10)));
  EXPECT_EQ(a->Read(), ReasonError("storage_full"));
  auto b = node.Connect(bob);
  ASSERT_TRUE(a->Send(Send(alice, bob, "live", 10)));
  EXPECT_EQ(a->Read(), SendAck("live"));
  auto live = ReadEnvelope(*b);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->id, "live");
  b.reset();
  auto again = node.Connect(bob);
  EXPECT_FALSE(again->Read(200ms)) << "the refused envelope was stored";
  if (HasFailure()) node.DumpLog("node");
}

}  // namespace
}  // namespace kestrune::testing
