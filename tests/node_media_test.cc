// Media blobs through a real node: content-addressed uploads signed by the
// uploader, fetched by any client with a fresh signature.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "lib/base/encoding.h"
#include "lib/kv/kv.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using Media = NodeFixture;

std::string Sig(const Identity& id, const std::string& media_id, int64_t n) {
  return Base64UrlEncode(AsBytes(id.Sign(media_id + Int64BE(n))));
}

std::string Unpadded(const std::string& blob) {
  std::string b64 = Base64StdEncode(AsBytes(blob));
  return b64.substr(0, b64.find('='));
}

std::string Upload(const Identity& id, const std::string& media_id, const std::string& blob_b64, int64_t size) {
  return fmt::format(R"({{"media_id":"{}","blob_b64":"{}","size_bytes":{},"sig":"{}"}})", media_id, blob_b64, size,
                     Sig(id, media_id, size));
}

std::string Fetch(const Identity& id, const std::string& media_id, int64_t ts) {
  return fmt::format(R"({{"media_id":"{}","sig":"{}","ts":{}}})", media_id, Sig(id, media_id, ts), ts);
}

std::string Error(const std::string& media_id, const std::string& reason) {
  return fmt::format(R"({{"media_id":"{}","reason":"{}"}})", media_id, reason);
}

TEST_F(Media, UploadFetchAndRefusals) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = Connect(alice);
  auto b = Connect(bob);
  const int64_t now = std::time(nullptr);

  // Padded or not, the blob is stored once under its digest and any client
  // may fetch it back (unpadded).
  const std::string blob = "an encrypted picture";
  const std::string id = MediaId(blob);
  auto reply = Request(*a, "media_upload", Upload(alice, id, Base64StdEncode(AsBytes(blob)), 99));
  EXPECT_EQ(reply.type, "media_upload_ack");
  EXPECT_EQ(reply.payload, fmt::format(R"({{"media_id":"{}"}})", id));
  EXPECT_EQ(Request(*a, "media_upload", Upload(alice, id, Unpadded(blob), 20)).type, "media_upload_ack");
  reply = Request(*b, "media_fetch", Fetch(bob, id, now));
  EXPECT_EQ(reply.type, "media_blob");
  EXPECT_EQ(reply.payload, fmt::format(R"({{"media_id":"{}","blob_b64":"{}"}})", id, Unpadded(blob)));
  const std::string unknown = MediaId("nothing");
  EXPECT_EQ(Request(*b, "media_fetch", Fetch(bob, unknown, now)).payload,
            fmt::format(R"({{"media_id":"{}"}})", unknown));
  // The fetch time may be off by 300 seconds either way, not more.
  EXPECT_EQ(Request(*b, "media_fetch", Fetch(bob, id, now - 290)).type, "media_blob");
  EXPECT_EQ(Request(*b, "media_fetch", Fetch(bob, id, now + 290)).type, "media_blob");

  // Exactly 32 MiB is taken; one byte more is too large even when its id and
  // signature are right.
  std::string big(33554432, '\0');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  const std::string big_id = MediaId(big);
  reply =
      Request(*a, "media_upload", Upload(alice, big_id, Base64StdEncode(AsBytes(big)), 1), std::chrono::seconds(60));
  EXPECT_EQ(reply.payload, fmt::format(R"({{"media_id":"{}"}})", big_id));
  const std::string bigger = big + "x";
  reply = Request(*a, "media_upload", Upload(alice, MediaId(bigger), Unpadded(bigger), 1), std::chrono::seconds(60));
  EXPECT_EQ(reply.payload, Error(MediaId(bigger), "too_large"));
  reply = Request(*b, "media_fetch", Fetch(bob, big_id, now), std::chrono::seconds(60));
  EXPECT_EQ(reply.payload, fmt::format(R"({{"media_id":"{}","blob_b64":"{}"}})", big_id, Unpadded(big)));
  big.clear();

  const std::string other = MediaId("other");
  const struct {
    const char* name;
    const char* type;
    std::string payload, want;
  } refusals[] = {
      {"not an object", "media_upload", "[1]", Error("", "bad_json")},
      {"signed by another key", "media_upload", Upload(bob, other, Unpadded("other"), 5), Error(other, "bad_sig")},
      {"signature not base64url", "media_upload",
       fmt::format(R"({{"media_id":"{}","blob_b64":"","size_bytes":0,"sig":"a+b"}})", other), Error(other, "bad_sig")},
      {"blob not base64", "media_upload", Upload(alice, other, "b3RoZXI*", 5), Error(other, "bad_blob_b64")},
      {"blob another's digest", "media_upload", Upload(alice, other, Unpadded("another"), 7),
       Error(other, "hash_mismatch")},
      {"padded id", "media_upload", Upload(alice, other + "=", Unpadded("other"), 5),
       Error(other + "=", "hash_mismatch")},
      {"fetch 301 s late", "media_fetch", Fetch(alice, id, now - 301), Error(id, "bad_sig")},
      {"fetch signed by another key", "media_fetch",
       fmt::format(R"({{"media_id":"{}","sig":"{}","ts":{}}})", id, Sig(bob, id, now), now), Error(id, "bad_sig")},
      {"fetch not an object", "media_fetch", "\"x\"", Error("", "bad_json")},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    reply = Request(*a, c.type, c.payload);
    EXPECT_EQ(reply.type, "media_error");
    EXPECT_EQ(reply.payload, c.want);
  }

  // Blobs survive a restart.
  a.reset();
  b.reset();
  KillAndRestart();
  auto again = Connect(bob);
  EXPECT_EQ(Request(*again, "media_fetch", Fetch(bob, id, std::time(nullptr))).payload,
            fmt::format(R"({{"media_id":"{}","blob_b64":"{}"}})", id, Unpadded(blob)));
}

// Two uploads of one user racing on two connections, which together pass
// the quota: exactly one is stored. The user's quota record is written into
// the node's media database while the node is down, 30 bytes short of 1 GiB.
TEST_F(Media, ConcurrentUploadsCannotPassTheQuotaTogether) {
  const Identity alice = Identity::Generate();
  Node().Signal(SIGKILL);
  Node().Wait();
  {
    auto db = kv::Db::Open(dir_ / "relay_media.db").value();
    ASSERT_TRUE(db->EnsureBuckets({"media", "media_quota"}));
    ASSERT_TRUE(db->Update(
        [&](kv::Txn& txn) { return txn.Put("media_quota", alice.key, R"({"used_bytes":1073741794,"count":1})"); }));
  }
  StartNode();
  auto first = Connect(alice);
  auto second = Connect(alice);

  const std::string one(20, '1'), two(20, '2');
  ASSERT_TRUE(
      first->Send(R"({"type":"media_upload","payload":)" + Upload(alice, MediaId(one), Unpadded(one), 20) + "}"));
  ASSERT_TRUE(
      second->Send(R"({"type":"media_upload","payload":)" + Upload(alice, MediaId(two), Unpadded(two), 20) + "}"));
  std::vector<std::string> replies;
  for (auto* c : {first.get(), second.get()}) {
    auto reply = c->Read(std::chrono::seconds(15));
    ASSERT_TRUE(reply);
    replies.push_back(reply->find("media_upload_ack") != std::string::npos ? "ack"
                      : reply->find("quota_exceeded") != std::string::npos ? "quota_exceeded"
                                                                           : *reply);
  }
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::string>{"ack", "quota_exceeded"}));

  // The 10 bytes left still fit, exactly; then nothing does.
  const std::string ten(10, 't'), last(1, 'l');
  EXPECT_EQ(Request(*first, "media_upload", Upload(alice, MediaId(ten), Unpadded(ten), 10)).type, "media_upload_ack");
  EXPECT_EQ(Request(*first, "media_upload", Upload(alice, MediaId(last), Unpadded(last), 1)).payload,
            Error(MediaId(last), "quota_exceeded"));
}

}  // namespace
}  // namespace kestrune::testing
