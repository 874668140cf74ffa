#include "internal/channels/store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/crypto/test_documents.h"
#include "internal/crypto/test_keys.h"
#include "lib/base/test_dir.h"

namespace kestrune::channels {
namespace {

using crypto::testing::SignatureText;
using crypto::testing::TestKey;

const TestKey kCreator(1), kAdmin(2), kStranger(3);

std::string AdminList(const std::vector<const TestKey*>& admins) {
  std::string out = "[";
  for (const TestKey* k : admins) out += (out.size() > 1 ? ",\"" : "\"") + k->pub_b64 + "\"";
  return out + "]";
}

std::string SnapshotText(std::string_view id, int64_t version, const TestKey& signer,
                         const std::vector<const TestKey*>& admins, const TestKey& creator = kCreator) {
  return fmt::format(
      R"({{"channel_id":"{}","name":"News","description":"d","created_at_ms":1700000000000,)"
      R"("created_by_pub_key":"{}","version":{},"admins":{},"comments_enabled":true,)"
      R"("signed_by_admin_pub_key":"{}","signed_at_ms":1700000000001}})",
      id, creator.pub_b64, version, AdminList(admins), signer.pub_b64);
}

class ChannelStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = kv::Db::Open(dir_ / "channels.db").value();
    store_ = Store::New(*db_).value();
  }
  // Signs `text` with `signer` and stores it.
  Result<Snapshot> Put(const std::string& text, const TestKey& signer) {
    return store_->Put(text, SignatureText(signer, text));
  }
  kestrune::testing::TempDir dir_;
  std::unique_ptr<kv::Db> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(ChannelStoreTest, FirstVersionRules) {
  struct Case {
    const char* name;
    std::string text;
    const TestKey& signer;
    const ErrorId* want;  // null: accepted
  };
  const Case cases[] = {
      {"version 1 first", SnapshotText("c", 1, kCreator, {&kCreator}), kCreator, &kErrStaleVersion},
      {"signed by another", SnapshotText("c", 0, kAdmin, {&kCreator, &kAdmin}), kAdmin, &kErrBadV0Creator},
      {"creator not admin", SnapshotText("c", 0, kCreator, {&kAdmin}), kCreator, &kErrBadV0Creator},
      {"id with slash", SnapshotText("a/b", 0, kCreator, {&kCreator}), kCreator, &kErrBadJson},
      {"not an object", "[1]", kCreator, &kErrBadJson},
      {"wrong kind", R"({"version":"0"})", kCreator, &kErrBadJson},
      {"null text", "null", kCreator, &kErrBadSig},
      {"valid", SnapshotText("c", 0, kCreator, {&kCreator}), kCreator, nullptr},
  };
  for (const auto& c : cases) {
    auto r = Put(c.text, c.signer);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().Text();
    }
  }
  EXPECT_EQ(store_->Count().value(), 1u);
}

TEST_F(ChannelStoreTest, UpdatesAreJudgedByTheStoredAdmins) {
  ASSERT_TRUE(Put(SnapshotText("c", 0, kCreator, {&kCreator}), kCreator));
  // An admin only in the new version cannot sign it.
  auto r = Put(SnapshotText("c", 1, kAdmin, {&kCreator, &kAdmin}), kAdmin);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNotAdmin));
  ASSERT_TRUE(Put(SnapshotText("c", 2, kCreator, {&kCreator, &kAdmin}), kCreator));
  r = Put(SnapshotText("c", 2, kCreator, {&kCreator}), kCreator);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrStaleVersion));
  // Versions may skip; an admin may remove every admin, itself included.
  ASSERT_TRUE(Put(SnapshotText("c", 7, kAdmin, {&kStranger}), kAdmin));
  EXPECT_EQ(store_->IsAdmin("c", kStranger.pub_b64).value(), std::optional<bool>(true));
  EXPECT_EQ(store_->IsAdmin("c", kAdmin.pub_b64).value(), std::optional<bool>(false));
  EXPECT_EQ(store_->IsAdmin("unknown", kAdmin.pub_b64).value(), std::nullopt);
  EXPECT_EQ(store_->CommentsEnabled("c").value(), std::optional<bool>(true));
}

TEST_F(ChannelStoreTest, SignatureCoversTheExactTextKeptByteForByte) {
  const std::string text = SnapshotText("c", 0, kCreator, {&kCreator});
  const std::string sig = SignatureText(kCreator, text);
  // One more space: the signature no longer matches.
  std::string spaced = text;
  spaced.insert(1, " ");
  auto r = store_->Put(spaced, sig);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrBadSig));
  // Padded, short and long signature texts.
  for (const std::string& bad : {sig + "==", sig.substr(0, 84), sig + "AA"}) {
    r = store_->Put(text, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrBadSig)) << bad;
  }
  ASSERT_TRUE(store_->Put(text, sig));
  auto got = store_->Get("c").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->snapshot_json, text);
  EXPECT_EQ(got->sig_b64, sig);
}

TEST_F(ChannelStoreTest, EmptyIdIsAStorageErrorAndDeleteStartsOver) {
  auto r = Put(SnapshotText("", 0, kCreator, {&kCreator}), kCreator);
  ASSERT_FALSE(r);
  for (const ErrorId* id : {&kErrBadJson, &kErrBadSig, &kErrStaleVersion, &kErrNotAdmin, &kErrBadV0Creator}) {
    EXPECT_FALSE(r.error().Is(*id)) << r.error().Text();
  }
  ASSERT_TRUE(Put(SnapshotText("c", 0, kCreator, {&kCreator}), kCreator));
  ASSERT_TRUE(Put(SnapshotText("c", 3, kCreator, {&kCreator}), kCreator));
  ASSERT_TRUE(store_->Delete("c"));
  ASSERT_TRUE(store_->Delete("c"));
  EXPECT_FALSE(store_->Get("c").value());
  // After a deletion only a valid first version is accepted again.
  r = Put(SnapshotText("c", 4, kCreator, {&kCreator}), kCreator);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrStaleVersion));
  EXPECT_TRUE(Put(SnapshotText("c", 0, kCreator, {&kCreator}), kCreator));
}

TEST_F(ChannelStoreTest, UndecodableStoredRecordIsAnError) {
  ASSERT_TRUE(db_->Update([](kv::Txn& txn) { return txn.Put(kBucket, "c", "not json"); }));
  EXPECT_FALSE(store_->Get("c"));
  EXPECT_FALSE(store_->IsAdmin("c", kCreator.pub_b64));
  auto r = Put(SnapshotText("c", 1, kCreator, {&kCreator}), kCreator);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(kErrStaleVersion));
}

}  // namespace
}  // namespace kestrune::channels
