/*
 * Runs the store on a real key-value database in a temporary directory, with signed documents
 * built from test keys and a fake that answers who is an admin. The fixture can close and reopen
 * the store on the same database, so limits can change and the index can be built from posts
 * written directly. The tests cover who may write, malformed input, paging, eviction, index
 * building and notifications. Order matters within a test, because later steps build on posts
 * stored by earlier ones.
 */
#include "internal/posts/store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/crypto/test_documents.h"
#include "internal/crypto/test_keys.h"
#include "internal/protocol/records.h"
#include "lib/base/test_dir.h"

namespace kestrune::posts {
namespace {

using crypto::testing::SignItem;
using crypto::testing::TestKey;

// kAdmin is an admin of both channels of the fixture and kAdmin2 only of "ch"; kReader is an admin
// of neither.
const TestKey kAdmin(1), kAdmin2(2), kReader(3);

// Channels and their admins, as the channel store would answer.
class FakeChannels final : public channels::Lookup {
 public:
  std::map<std::string, std::set<std::string>, std::less<>> admins;
  // Makes IsAdmin fail outright, which the store must pass on, unlike the empty answer for an
  // unknown channel.
  bool fail = false;
  Result<std::optional<bool>> IsAdmin(std::string_view ch, std::string_view key) override {
    if (fail) return Error::Msg("lookup failed");
    auto it = admins.find(ch);
    if (it == admins.end()) return std::optional<bool>();
    return std::optional<bool>(it->second.contains(std::string(key)));
  }
  Result<std::optional<bool>> CommentsEnabled(std::string_view) override { return std::optional<bool>(true); }
};

// The defaults make an acceptable first version, so a case names only what it changes. The members
// go into the JSON unescaped, so ids must not hold quotes or backslashes.
struct Doc {
  std::string id = "p1";
  std::string channel = "ch";
  const TestKey* author = &kAdmin;
  const TestKey* signer = &kAdmin;
  int64_t version = 1;
  int64_t created = 1000;
  bool deleted = false;
  std::string Text() const {
    const std::string unsigned_doc = fmt::format(
        R"({{"post_id":"{}","channel_id":"{}","author_pub_key":"{}","version":{},"text":"hello",)"
        R"("created_at_ms":{},{}"signed_by_pub_key":"{}","signed_at_ms":5}})",
        id, channel, author->pub_b64, version, created, deleted ? R"("deleted":true,)" : "", signer->pub_b64);
    return SignItem(*signer, unsigned_doc);
  }
};

class PostStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channels_.admins["ch"] = {kAdmin.pub_b64, kAdmin2.pub_b64};
    channels_.admins["other"] = {kAdmin.pub_b64};
    Open();
  }
  void Open(int64_t limit = kMaxPerChannel) {
    // The store goes first, but the database stays open, so a second call shows what a new store
    // makes of the existing buckets.
    store_.reset();
    if (!db_) db_ = kv::Db::Open(dir_ / "channels.db").value();
    store_ = Store::New(*db_, channels_, limit).value();
  }
  // Maps the result to the address of an ErrorId so that cases can compare pointers: null means
  // accepted, and kOther an error outside the list.
  const ErrorId* PutError(const Doc& d) {
    auto r = store_->Put(d.Text());
    if (r) return nullptr;
    static const ErrorId kOther{"other"};
    for (const ErrorId* id : {&kErrBadJson, &kErrBadSig, &kErrStaleVersion, &kErrNotAdmin, &kErrNotAuthorOrAdmin,
                              &kErrImmutable, &kErrUnknownChannel}) {
      if (r.error().Is(*id)) return id;
    }
    return &kOther;
  }
  std::vector<std::string> Ids(const std::vector<std::string>& texts) {
    std::vector<std::string> ids;
    for (const auto& t : texts) ids.push_back(json::Decode<Post>(t).value().post_id);
    return ids;
  }

  // Members are destroyed in reverse order, so the store goes before the database and channels it
  // refers to, and the directory goes last.
  kestrune::testing::TempDir dir_;
  FakeChannels channels_;
  std::unique_ptr<kv::Db> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(PostStoreTest, WhoMayCreateAndReplace) {
  struct Case {
    const char* name;
    Doc doc;
    const ErrorId* want;
  };
  // The cases share one store and run in order. Post p1 is created at version 1, goes to 3 by
  // another admin's edit and to 5 as a tombstone; the refused cases between leave it unchanged,
  // which is why several can reuse version 4.
  const Case cases[] = {
      {"non-admin author", Doc{.author = &kReader, .signer = &kReader}, &kErrNotAdmin},
      {"signed by another admin", Doc{.author = &kAdmin, .signer = &kAdmin2}, &kErrNotAuthorOrAdmin},
      {"first version 2", Doc{.version = 2}, &kErrStaleVersion},
      {"unknown channel", Doc{.channel = "nope"}, &kErrUnknownChannel},
      {"post id with slash", Doc{.id = "a/b"}, &kErrBadJson},
      {"created", Doc{}, nullptr},
      {"same version again", Doc{}, &kErrStaleVersion},
      {"edit by other admin", Doc{.signer = &kAdmin2, .version = 3}, nullptr},
      {"edit by a reader", Doc{.signer = &kReader, .version = 4}, &kErrNotAuthorOrAdmin},
      {"edit moves in time", Doc{.version = 4, .created = 999}, &kErrImmutable},
      {"edit changes author", Doc{.author = &kAdmin2, .signer = &kAdmin2, .version = 4}, &kErrImmutable},
      {"edit of unknown channel", Doc{.channel = "nope", .version = 4}, &kErrUnknownChannel},
      {"tombstone", Doc{.version = 5, .deleted = true}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(PutError(c.doc), c.want) << c.name;
  auto active = store_->GetActive("ch", "p1").value();
  EXPECT_TRUE(active.found);
  EXPECT_TRUE(active.deleted);
  EXPECT_FALSE(store_->GetActive("other", "p1").value().found);
  // Edits replaced the entry in place, so one remains after two of them.
  EXPECT_EQ(store_->Count().value(), 1u);

  channels_.fail = true;
  auto r = store_->Put(Doc{.id = "p2"}.Text());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "lookup failed");
}

TEST_F(PostStoreTest, MalformedAndBadlySignedDocuments) {
  std::string text = Doc{}.Text();
  std::string tampered = text;
  // The JSON stays valid and only signed content changes, so the signature check has to refuse it.
  tampered.replace(tampered.find("hello"), 5, "HELLO");
  // Whitespace and member order are not part of the signed form.
  std::string spaced = text;
  spaced.insert(1, " \n");
  // "null" is expected to pass the typed read and fail only at the signature.
  const std::pair<std::string, const ErrorId*> cases[] = {
      {"", &kErrBadJson},
      {"{\"version\":1.5}", &kErrBadJson},
      {"[]", &kErrBadJson},
      {text + "x", &kErrBadJson},
      {tampered, &kErrBadSig},
      {"null", &kErrBadSig},
      {spaced, nullptr},
  };
  for (const auto& [doc, want] : cases) {
    auto r = store_->Put(doc);
    if (want == nullptr) {
      EXPECT_TRUE(r) << doc;
    } else {
      ASSERT_FALSE(r) << doc;
      EXPECT_TRUE(r.error().Is(*want)) << doc << ": " << r.error().Text();
    }
  }
  // The stored text is the one received, byte for byte.
  EXPECT_EQ(store_->ListLast("ch", 1).value(), std::vector<std::string>{spaced});
}

TEST_F(PostStoreTest, PagingByCreationTime) {
  ASSERT_EQ(PutError(Doc{.id = "a", .created = 100}), nullptr);
  ASSERT_EQ(PutError(Doc{.id = "b", .created = 100}), nullptr);
  ASSERT_EQ(PutError(Doc{.id = "c", .created = 200}), nullptr);
  ASSERT_EQ(PutError(Doc{.id = "z", .channel = "other", .created = 150}), nullptr);
  ASSERT_EQ(PutError(Doc{.id = "neg", .created = -5}), nullptr);

  // Starting at 1 leaves out the post at -5. The limit is reached with more posts left, so the
  // next start is 100 + 1.
  auto page = store_->List("ch", 1, 1).value();
  EXPECT_EQ(Ids(page.posts), std::vector<std::string>{"a"});
  EXPECT_EQ(page.next_since_ms, 101);
  // The second post at 100 shares the boundary millisecond: skipped.
  page = store_->List("ch", page.next_since_ms, 1).value();
  EXPECT_EQ(Ids(page.posts), std::vector<std::string>{"c"});
  EXPECT_EQ(page.next_since_ms, 0);
  page = store_->List("ch", 1, 10).value();
  EXPECT_EQ(Ids(page.posts), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(page.next_since_ms, 0);

  EXPECT_EQ(Ids(store_->ListLast("ch", 2).value()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(Ids(store_->ListLast("ch", 50).value()), (std::vector<std::string>{"neg", "a", "b", "c"}));
  EXPECT_EQ(Ids(store_->ListLast("other", 50).value()), std::vector<std::string>{"z"});
  EXPECT_TRUE(store_->ListLast("none", 50).value().empty());
  EXPECT_TRUE(store_->List("none", 1, 50).value().posts.empty());
  EXPECT_EQ(PostKey("ch", -5, "neg"), "ch/-0000000000000000005-neg");

  ASSERT_TRUE(store_->DeleteChannel("ch"));
  EXPECT_TRUE(store_->ListLast("ch", 50).value().empty());
  // The lookup goes through the index, so this shows the index entries went with the posts.
  EXPECT_FALSE(store_->GetActive("ch", "a").value().found);
  EXPECT_EQ(Ids(store_->ListLast("other", 50).value()), std::vector<std::string>{"z"});
  // A deleted channel starts counting from zero again.
  ASSERT_EQ(PutError(Doc{.id = "a", .created = 100}), nullptr);
  EXPECT_EQ(store_->Count().value(), 2u);
}

TEST_F(PostStoreTest, EvictsTheOldestBeyondTheLimitInTheSameTransaction) {
  Open(3);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(PutError(Doc{.id = fmt::format("p{}", i), .created = i * 10}), nullptr);
  // Edits never evict.
  ASSERT_EQ(PutError(Doc{.id = "p1", .version = 2, .created = 10}), nullptr);
  EXPECT_EQ(store_->Count().value(), 3u);
  // The fourth post removes the entry with the smallest key.
  ASSERT_EQ(PutError(Doc{.id = "p4", .created = 40}), nullptr);
  // p1 goes although it was edited last: its creation time of 10 decides, and the edit did not
  // change it.
  EXPECT_EQ(Ids(store_->ListLast("ch", 10).value()), (std::vector<std::string>{"p2", "p3", "p4"}));
  EXPECT_FALSE(store_->GetActive("ch", "p1").value().found);
  // A new post older than all others is accepted and is itself removed.
  ASSERT_EQ(PutError(Doc{.id = "old", .created = 1}), nullptr);
  EXPECT_EQ(Ids(store_->ListLast("ch", 10).value()), (std::vector<std::string>{"p2", "p3", "p4"}));
  EXPECT_FALSE(store_->GetActive("ch", "old").value().found);
  // An evicted post may come back as a new first version.
  ASSERT_EQ(PutError(Doc{.id = "p1", .created = 50}), nullptr);
  EXPECT_EQ(Ids(store_->ListLast("ch", 10).value()), (std::vector<std::string>{"p3", "p4", "p1"}));
}

TEST_F(PostStoreTest, TenThousandAndOnePosts) {
  // A full channel written in one transaction, as a store without the index
  // would have left it; opening builds the index and the count.
  store_.reset();
  ASSERT_TRUE(db_->Update([](kv::Txn& txn) -> Status {
    for (int i = 0; i < kMaxPerChannel; ++i) {
      const Doc d{.id = fmt::format("p{:05}", i), .created = 1000 + i};
      // The key must be the one PostKey computes, or BuildIndex would count the post but not index
      // it.
      if (auto st = txn.Put(kBucket, PostKey(d.channel, d.created, d.id), d.Text()); !st) return st;
    }
    // Without the marker, the next Open builds the index; with it, these direct writes would stay
    // uncounted.
    return txn.Delete(kMetaBucket, "index");
  }));
  Open();
  EXPECT_EQ(store_->Count().value(), static_cast<uint64_t>(kMaxPerChannel));
  ASSERT_EQ(PutError(Doc{.id = "last", .created = 1000 + kMaxPerChannel}), nullptr);
  // The total stays level only if the built count is right: 10000 + 1 goes over the limit, while a
  // missing count would start at 1 and evict nothing.
  EXPECT_EQ(store_->Count().value(), static_cast<uint64_t>(kMaxPerChannel));
  EXPECT_FALSE(store_->GetActive("ch", "p00000").value().found);
  EXPECT_TRUE(store_->GetActive("ch", "p00001").value().found);
  EXPECT_EQ(Ids(store_->ListLast("ch", 1).value()), std::vector<std::string>{"last"});
}

TEST_F(PostStoreTest, IndexIsBuiltForADatabaseWrittenWithoutIt) {
  Open(2);
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(PutError(Doc{.id = fmt::format("p{}", i), .created = i}), nullptr);
  ASSERT_EQ(PutError(Doc{.id = "q", .channel = "other"}), nullptr);
  // As a store without the index leaves the file: only "posts".
  store_.reset();
  ASSERT_TRUE(db_->Update([](kv::Txn& txn) -> Status {
    // The marker's bucket must be cleared too, or New would take the index as complete.
    for (std::string_view b : {kByIdBucket, kCountBucket, kMetaBucket}) {
      if (auto st = txn.ClearBucket(b); !st) return st;
    }
    return Ok();
  }));
  Open(2);
  EXPECT_TRUE(store_->GetActive("ch", "p1").value().found);
  // A stale answer means the built index found p2; otherwise version 1 would be taken as a new
  // post.
  EXPECT_EQ(PutError(Doc{.id = "p2", .created = 2}), &kErrStaleVersion);
  ASSERT_EQ(PutError(Doc{.id = "p3", .created = 3}), nullptr);
  // The built count of 2 becomes 3 with p3, so p1 is evicted.
  EXPECT_EQ(Ids(store_->ListLast("ch", 10).value()), (std::vector<std::string>{"p2", "p3"}));
  EXPECT_TRUE(store_->GetActive("other", "q").value().found);
}

TEST_F(PostStoreTest, NotificationEnvelope) {
  auto post = store_->Put(Doc{}.Text()).value();
  const std::string body = NotifyBody(post);
  EXPECT_EQ(body, fmt::format(R"({{"channel_id":"ch","post_id":"p1","post_version":1,"author_pub_key":"{}",)"
                              R"("created_at_ms":1000}})",
                              kAdmin.pub_b64));
  auto a = NotifyEnvelope(body, "from", "to", 77);
  auto b = NotifyEnvelope(body, "from", "to", 77);
  // The arguments are equal, so the ids differ only because each call draws a new UUID.
  EXPECT_NE(a.id, b.id);
  ASSERT_EQ(a.id.size(), 36u);
  // Position 14 holds the UUID version, here 4 for random; position 19 holds the variant, whose
  // leading bits 10 allow only 8, 9, a or b.
  EXPECT_EQ(a.id[14], '4');
  EXPECT_NE(std::string("89ab").find(a.id[19]), std::string::npos);
  EXPECT_EQ(json::Encode(a).find("\"ttl\""), std::string::npos);
  EXPECT_EQ(a.kind, "channel_post_notify");
  EXPECT_EQ(std::string(AsText(a.payload->Decode().value())), body);
}

}  // namespace
}  // namespace kestrune::posts
