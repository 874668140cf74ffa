// Encrypted backups through a real node: one per key, replaced only by a
// newer signed upload, fetched back only with the owner's signature.
#include <sodium.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/base/encoding.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using Backups = NodeFixture;

// The digest comes back as 32 raw bytes, not hex, because Upload joins it straight into the text
// it signs.
std::string Sha256(const std::string& data) {
  std::string d(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(d.data()), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size());
  return d;
}

std::string Raw(const Identity& id) { return std::string(id.pub.begin(), id.pub.end()); }

std::string B64(const std::string& s) { return Base64StdEncode(AsBytes(s)); }

// The signature covers a label, the raw public key, the time and the SHA-256 of the blob. With
// `signed_blob` set, the hash is taken from that text while `blob` is still the one sent, so the
// JSON stays well formed and only the signature fails to match.
std::string Upload(const Identity& id, int64_t ts, const std::string& blob, const std::string* signed_blob = nullptr) {
  const std::string sig =
      id.Sign("kestrune/backup-upload/v1" + Raw(id) + Int64BE(ts) + Sha256(signed_blob ? *signed_blob : blob));
  return fmt::format(R"({{"ts_ms":{},"blob_b64":"{}","sig_b64":"{}"}})", ts, B64(blob), B64(sig));
}

// `ts` is what the request says, `signed_ts` what the signature covers. Equal values make a valid
// request; Fetch(alice, 9, 10) makes one that is refused as bad_sig.
std::string Fetch(const Identity& id, int64_t ts, int64_t signed_ts) {
  const std::string sig = id.Sign("kestrune/backup-fetch/v1" + Raw(id) + Int64BE(signed_ts));
  return fmt::format(R"({{"ts_ms":{},"sig_b64":"{}"}})", ts, B64(sig));
}

std::string Error(const std::string& reason) { return R"({"reason":")" + reason + R"("})"; }

TEST_F(Backups, RoundTripAndRefusals) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = Connect(alice);
  auto b = Connect(bob);

  // Before the first upload a fetch succeeds with both members null; it is not an error.
  auto reply = Request(*a, "backup_fetch", Fetch(alice, 1, 1));
  EXPECT_EQ(reply.type, "backup_blob");
  EXPECT_EQ(reply.payload, R"({"ts_ms":null,"blob_b64":null})");

  reply = Request(*a, "backup_upload", Upload(alice, 100, "first"));
  EXPECT_EQ(reply.type, "backup_ack");
  EXPECT_EQ(reply.payload, R"({"ts_ms":100})");

  const std::string other = "other";
  // 5242880 and 5242881 bytes both encode to 6990508 base64 characters, so the encoded length
  // alone cannot separate the accepted blob from the refused one.
  const std::string big(5242880, 'b');
  // The stored time must stay 100 through every row: had one with time 200 been kept, the upload
  // at 101 below would be stale. The oversized row is badly signed too, so its too_large shows
  // that size is checked before the signature.
  const struct {
    const char* name;
    std::string payload, want;
  } refusals[] = {
      {"same time", Upload(alice, 100, "again"), Error("stale_ts")},
      {"older", Upload(alice, 50, "older"), Error("stale_ts")},
      {"signature over another blob", Upload(alice, 200, "mine", &other), Error("bad_sig")},
      {"signed by another key", Upload(bob, 200, "x"), Error("bad_sig")},
      {"one byte over 5 MiB, badly signed", Upload(alice, 200, big + "b", &other), Error("too_large")},
      {"blob not base64", R"({"ts_ms":200,"blob_b64":"%%%","sig_b64":"AAAA"})", Error("internal")},
      {"not an object", R"([1])", Error("invalid_payload")},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    reply = Request(*a, "backup_upload", c.payload);
    EXPECT_EQ(reply.type, "backup_error");
    EXPECT_EQ(reply.payload, c.want);
  }

  // Exactly 5 MiB is taken, and only a newer backup replaces the stored one.
  EXPECT_EQ(Request(*a, "backup_upload", Upload(alice, 101, big)).payload, R"({"ts_ms":101})");
  EXPECT_EQ(Request(*a, "backup_fetch", Fetch(alice, 7, 7)).payload,
            fmt::format(R"({{"ts_ms":101,"blob_b64":"{}"}})", B64(big)));
  EXPECT_EQ(Request(*a, "backup_upload", Upload(alice, 102, "second")).payload, R"({"ts_ms":102})");
  EXPECT_EQ(Request(*a, "backup_fetch", Fetch(alice, 8, 8)).payload,
            fmt::format(R"({{"ts_ms":102,"blob_b64":"{}"}})", B64("second")));

  // Fetching needs the owner's signature over the time sent; another key
  // only ever reads its own (absent) backup.
  EXPECT_EQ(Request(*a, "backup_fetch", Fetch(alice, 9, 10)).payload, Error("bad_sig"));
  EXPECT_EQ(Request(*a, "backup_fetch", R"({"ts_ms":"x"})").payload, Error("invalid_payload"));
  EXPECT_EQ(Request(*b, "backup_fetch", Fetch(bob, 1, 1)).payload, R"({"ts_ms":null,"blob_b64":null})");

  // It survives a restart.
  a.reset();
  b.reset();
  KillAndRestart();
  auto again = Connect(alice);
  // Fetch time 1 is lower than the 8 used before the restart and is still accepted.
  EXPECT_EQ(Request(*again, "backup_fetch", Fetch(alice, 1, 1)).payload,
            fmt::format(R"({{"ts_ms":102,"blob_b64":"{}"}})", B64("second")));
}

}  // namespace
}  // namespace kestrune::testing
