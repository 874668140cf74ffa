/*
 * Drives the comment store over a real database file in a temporary directory, with in-memory
 * fakes standing for the channel and post lookups. Doc produces signed comment texts, PutError
 * sends them to Put and reduces the outcome to an identifier's address, and the tests compare that
 * address with the expected one. The store refers to the fakes rather than owning them, so a test
 * can alter their maps between calls. Open replaces the store while the database stays, which is
 * how a restart is played out.
 */
#include "internal/comments/store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/crypto/test_documents.h"
#include "internal/crypto/test_keys.h"
#include "lib/base/test_dir.h"

namespace kestrune::comments {
namespace {

using crypto::testing::SignItem;
using crypto::testing::TestKey;

// kReader is the default author and signer, kAdmin the one key that FakeChannels reports as admin,
// and kOther neither.
const TestKey kAdmin(1), kReader(2), kOther(3);

class FakeChannels final : public channels::Lookup {
 public:
  std::map<std::string, bool, std::less<>> comments_enabled;  // channel -> enabled
  // An unknown channel yields an empty optional rather than false, which keeps "no such channel"
  // apart from "not an admin".
  Result<std::optional<bool>> IsAdmin(std::string_view ch, std::string_view key) override {
    if (!comments_enabled.contains(ch)) return std::optional<bool>();
    return std::optional<bool>(key == kAdmin.pub_b64);
  }
  Result<std::optional<bool>> CommentsEnabled(std::string_view ch) override {
    auto it = comments_enabled.find(ch);
    if (it == comments_enabled.end()) return std::optional<bool>();
    return std::optional<bool>(it->second);
  }
};

class FakePosts final : public posts::PostLookup {
 public:
  std::map<std::string, bool, std::less<>> deleted;  // "channel/post" -> tombstone
  // A tombstoned post is found with its flag set ("ch/gone" gives {true, true}), while a post
  // missing from the map gives a default Active.
  Result<Active> GetActive(std::string_view ch, std::string_view post) override {
    auto it = deleted.find(fmt::format("{}/{}", ch, post));
    if (it == deleted.end()) return Active{};
    return Active{true, it->second};
  }
};

// Designated initializers must follow declaration order, so reordering these fields breaks the
// cases that set several of them.
struct Doc {
  std::string id = "c1";
  std::string channel = "ch";
  std::string post = "p1";
  const TestKey* author = &kReader;
  const TestKey* signer = &kReader;
  int64_t version = 1;
  int64_t created = 1000;
  // The signer both signs and fills signed_by_pub_key, so a case with a foreign signer tests
  // permissions, not a bad signature.
  std::string Text() const {
    return SignItem(*signer, fmt::format(R"({{"comment_id":"{}","channel_id":"{}","parent_post_id":"{}",)"
                                         R"("author_pub_key":"{}","version":{},"text":"hi","created_at_ms":{},)"
                                         R"("signed_by_pub_key":"{}","signed_at_ms":5}})",
                                         id, channel, post, author->pub_b64, version, created, signer->pub_b64));
  }
};

class CommentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channels_.comments_enabled = {{"ch", true}, {"quiet", false}};
    posts_.deleted = {{"ch/p1", false}, {"ch/p2", false}, {"ch/gone", true}, {"quiet/p1", false}};
    db_ = kv::Db::Open(dir_ / "channels.db").value();
    Open();
  }
  void Open() {
    // Drops the old store first; a plain assignment would build the new one while the old still
    // existed.
    store_.reset();
    store_ = Store::New(*db_, channels_, posts_).value();
  }
  // Null means the comment was accepted. Otherwise the result is the address of the matching
  // constant; kUnexpected is static so that its address stays valid after the return.
  const ErrorId* PutError(const Doc& d) {
    auto r = store_->Put(d.Text());
    if (r) return nullptr;
    static const ErrorId kUnexpected{"unexpected"};
    for (const ErrorId* id : {&kErrBadJson, &kErrBadSig, &kErrStaleVersion, &kErrNotAuthorOrAdmin, &kErrImmutable,
                              &kErrUnknownChannel, &kErrUnknownPost, &kErrCommentsDisabled}) {
      if (r.error().Is(*id)) return id;
    }
    return &kUnexpected;
  }
  std::vector<std::string> Ids(const std::vector<std::string>& texts) {
    std::vector<std::string> ids;
    for (const auto& t : texts) ids.push_back(json::Decode<Comment>(t).value().comment_id);
    return ids;
  }

  // Members are destroyed in reverse order: the store goes before the database and fakes it refers
  // to, and the directory goes last.
  kestrune::testing::TempDir dir_;
  FakeChannels channels_;
  FakePosts posts_;
  std::unique_ptr<kv::Db> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(CommentStoreTest, WhoMayCommentAndEdit) {
  struct Case {
    const char* name;
    Doc doc;
    const ErrorId* want;
  };
  // The cases share one store and depend on their order: "created" stores version 1, the admin's
  // edit makes it 2 and the author's last edit 3. The move to "p2" is stale rather than immutable
  // because the index key includes the post, so nothing is stored there and version 3 is no first
  // version.
  const Case cases[] = {
      {"comments disabled", Doc{.channel = "quiet"}, &kErrCommentsDisabled},
      {"tombstoned post", Doc{.post = "gone"}, &kErrUnknownPost},
      {"unknown post", Doc{.post = "nope"}, &kErrUnknownPost},
      {"unknown channel", Doc{.channel = "nope"}, &kErrUnknownChannel},
      {"first version signed by an admin", Doc{.signer = &kAdmin}, &kErrNotAuthorOrAdmin},
      {"first version 2", Doc{.version = 2}, &kErrStaleVersion},
      {"created", Doc{}, nullptr},
      {"again at version 1", Doc{}, &kErrStaleVersion},
      {"edit by an admin", Doc{.signer = &kAdmin, .version = 2}, nullptr},
      {"edit by a stranger", Doc{.signer = &kOther, .version = 3}, &kErrNotAuthorOrAdmin},
      {"edit moves to another post", Doc{.post = "p2", .version = 3}, &kErrStaleVersion},
      {"edit changes the time", Doc{.version = 3, .created = 1}, &kErrImmutable},
      {"edit by the author", Doc{.version = 3}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(PutError(c.doc), c.want) << c.name;

  // The first-version checks come before the stored version; edits are
  // accepted after comments were disabled or the post was deleted.
  channels_.comments_enabled["ch"] = false;
  posts_.deleted["ch/p1"] = true;
  EXPECT_EQ(PutError(Doc{}), &kErrCommentsDisabled);
  EXPECT_EQ(PutError(Doc{.version = 4}), nullptr);
  EXPECT_EQ(store_->Count().value(), 1u);
}

TEST_F(CommentStoreTest, PagingPerPost) {
  ASSERT_EQ(PutError(Doc{.id = "a", .created = 100}), nullptr);
  ASSERT_EQ(PutError(Doc{.id = "b", .created = 200}), nullptr);
  ASSERT_EQ(PutError(Doc{.id = "c", .created = 300}), nullptr);
  // Its time lies between "a" and "b", so it would show up in the first page of "p1" if posts were
  // mixed.
  ASSERT_EQ(PutError(Doc{.id = "x", .post = "p2", .created = 150}), nullptr);

  auto page = store_->List("ch", "p1", 0, 2).value();
  EXPECT_EQ(Ids(page.comments), (std::vector<std::string>{"a", "b"}));
  // The page was full at "b", created at 200, so the next one starts at 200 + 1.
  EXPECT_EQ(page.next_since_ms, 201);
  page = store_->List("ch", "p1", page.next_since_ms, 2).value();
  EXPECT_EQ(Ids(page.comments), std::vector<std::string>{"c"});
  EXPECT_EQ(page.next_since_ms, 0);
  EXPECT_EQ(Ids(store_->List("ch", "p2", 0, 50).value().comments), std::vector<std::string>{"x"});

  // Reopening on a file without the index rebuilds it.
  store_.reset();
  // Both buckets must go: with the completion mark left in place, the emptied index would count as
  // complete.
  ASSERT_TRUE(db_->Update([](kv::Txn& txn) -> Status {
    if (auto st = txn.ClearBucket(kByIdBucket); !st) return st;
    return txn.ClearBucket(kMetaBucket);
  }));
  Open();
  // Version 1 is stale only if the rebuilt index finds the stored "b"; otherwise it would pass as
  // a first version.
  EXPECT_EQ(PutError(Doc{.id = "b", .created = 200}), &kErrStaleVersion);
  EXPECT_EQ(PutError(Doc{.id = "b", .version = 2, .created = 200}), nullptr);

  ASSERT_TRUE(store_->DeleteChannel("ch"));
  EXPECT_EQ(store_->Count().value(), 0u);
  // With nothing stored any more, version 3 is refused for not being 1.
  EXPECT_EQ(PutError(Doc{.id = "b", .version = 3, .created = 200}), &kErrStaleVersion);
}

}  // namespace
}  // namespace kestrune::comments
