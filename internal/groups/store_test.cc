/*
 * Drives the group store with signed snapshot texts to check which refusal wins and who may sign
 * the next version. SnapshotText writes the JSON by hand, SignatureText signs exactly that text,
 * and Put receives both. All snapshots but the last one use the group id "g", so the puts within a
 * test build on each other: what was accepted earlier decides how later versions fare.
 */
#include "internal/groups/store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/crypto/test_documents.h"
#include "internal/crypto/test_keys.h"
#include "lib/base/test_dir.h"

namespace kestrune::groups {
namespace {

using crypto::testing::SignatureText;
using crypto::testing::TestKey;

const TestKey kCreator(1), kAdmin(2), kMember(3);

struct Role {
  const TestKey* key;
  const char* role;
};

// The creator is kCreator whoever signs, so another signer for version 0 gives a snapshot that
// must be refused.
std::string SnapshotText(int64_t version, const TestKey& signer, const std::vector<Role>& members,
                         size_t extra_members = 0) {
  std::string list;
  auto add = [&](std::string_view key, std::string_view role) {
    // The list is empty only for the first member, so each later one brings its own comma. Doubled
    // braces are fmt's escape for literal ones.
    list += fmt::format(R"({}{{"pub_key":"{}","role":"{}","added_at_ms":1,"added_by_pub_key":"{}"}})",
                        list.empty() ? "" : ",", key, role, kCreator.pub_b64);
  };
  for (const Role& m : members) add(m.key->pub_b64, m.role);
  for (size_t i = 0; i < extra_members; ++i) add(fmt::format("extra{}", i), "MEMBER");
  return fmt::format(R"({{"group_id":"g","name":"G","created_at_ms":1,"created_by_pub_key":"{}","version":{},)"
                     R"("members":[{}],"signed_by_admin_pub_key":"{}","signed_at_ms":2}})",
                     kCreator.pub_b64, version, list, signer.pub_b64);
}

TEST(GroupStore, VersionsMembersAndRoles) {
  kestrune::testing::TempDir dir;
  auto db = kv::Db::Open(dir / "groups.db").value();
  auto store = Store::New(*db).value();
  struct Case {
    const char* name;
    std::string text;
    const TestKey& signer;
    std::string sig;  // empty: signed by `signer`
    const ErrorId* want;
  };
  // The cases share one store and depend on their order. The first three are refused and leave "g"
  // unstored, the fourth stores version 0, and the last two are judged against it. "200 members"
  // ends in kErrStaleVersion (0 >= 0), which shows that it got past the member limit.
  const Case cases[] = {
      {"201 members, bad signature", SnapshotText(0, kCreator, {}, 201), kCreator, "AAAA", &kErrTooManyMembers},
      {"first version 1", SnapshotText(1, kCreator, {}), kCreator, "", &kErrStaleVersion},
      {"first version by another", SnapshotText(0, kAdmin, {}), kAdmin, "", &kErrBadV0Creator},
      {"first version, no members", SnapshotText(0, kCreator, {}), kCreator, "", nullptr},
      {"creator is no admin now", SnapshotText(1, kCreator, {{&kAdmin, "ADMIN"}}), kCreator, "", &kErrNotAdmin},
      {"200 members", SnapshotText(0, kCreator, {}, 200), kCreator, "", &kErrStaleVersion},
  };
  for (const auto& c : cases) {
    // With a genuine signature the case gets past the signature check to the version and signer
    // rules.
    auto r = store->Put(c.text, c.sig.empty() ? SignatureText(c.signer, c.text) : c.sig);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().Text();
    }
  }
}

TEST(GroupStore, OnlyAnAdminOfTheStoredVersionSigns) {
  kestrune::testing::TempDir dir;
  auto db = kv::Db::Open(dir / "groups.db").value();
  auto store = Store::New(*db).value();
  auto put = [&](int64_t version, const TestKey& signer, const std::vector<Role>& members) {
    const std::string text = SnapshotText(version, signer, members);
    return store->Put(text, SignatureText(signer, text));
  };
  ASSERT_TRUE(put(0, kCreator, {{&kAdmin, "ADMIN"}, {&kMember, "MEMBER"}}));
  // Each signer lists itself as "ADMIN" in the new version, which must not count: only the roles
  // in stored version 0 do.
  for (const auto& [signer, name] : {std::pair{&kMember, "MEMBER role"}, std::pair{&kCreator, "not a member"}}) {
    auto r = put(1, *signer, {{signer, "ADMIN"}});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(kErrNotAdmin)) << name;
  }
  // An admin may sign a version that drops the signer; a lower-case
  // "admin" grants nothing.
  ASSERT_TRUE(put(2, kAdmin, {{&kMember, "admin"}}));
  // Version 2 was accepted straight after 0, so versions may skip numbers as long as they rise.
  auto r = put(3, kMember, {{&kMember, "ADMIN"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNotAdmin));
  EXPECT_FALSE(store->Get("unknown").value());
  auto got = store->Get("g").value();
  ASSERT_TRUE(got);
  // The text comes back byte for byte, and the refused version 3 has left version 2 in place.
  EXPECT_EQ(got->snapshot_json, SnapshotText(2, kAdmin, {{&kMember, "admin"}}));

  // A valid first version without a group id fails at the write.
  std::string empty_id = SnapshotText(0, kCreator, {});
  // 14 is the length of "group_id":"g" with its quotes. The edit comes before signing because the
  // signature covers the exact text.
  empty_id.replace(empty_id.find(R"("group_id":"g")"), 14, R"("group_id":"")");
  r = store->Put(empty_id, SignatureText(kCreator, empty_id));
  ASSERT_FALSE(r);
  for (const ErrorId* id : {&kErrBadJson, &kErrBadSig, &kErrStaleVersion, &kErrNotAdmin, &kErrBadV0Creator}) {
    EXPECT_FALSE(r.error().Is(*id)) << r.error().Text();
  }
}

}  // namespace
}  // namespace kestrune::groups
