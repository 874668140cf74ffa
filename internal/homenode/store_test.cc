#include "internal/homenode/store.h"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lib/base/test_dir.h"
#include "lib/kv/space_guard.h"

namespace kestrune::homenode {
namespace {

using protocol::Envelope;

const std::string kAlice(43, 'A');
const std::string kBob(43, 'B');

Envelope Env(std::string to, int64_t ts, std::string id) {
  Envelope e;
  e.id = std::move(id);
  e.from = kBob;
  e.to = std::move(to);
  e.payload = Bytes{1, 2, 3};
  e.ts = ts;
  return e;
}

std::vector<std::string> Ids(const std::vector<Envelope>& envs) {
  std::vector<std::string> ids;
  for (const auto& e : envs) ids.push_back(e.id);
  return ids;
}

class MailboxTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void TearDown() override { store_.reset(); }
  void Reopen() {
    store_.reset();
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
  }
  // Writes a raw entry behind the store's back (the store is reopened).
  void PutRaw(const std::string& key, const std::string& value) {
    store_.reset();
    auto db = kv::Db::Open(path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update([&](kv::Txn& t) { return t.Put(kBucket, key, value); }));
    (*db)->Close();
    Reopen();
  }
  std::vector<Envelope> List(const std::string& r) {
    auto l = store_->List(r);
    EXPECT_TRUE(l) << l.error().Text();
    return l ? *l : std::vector<Envelope>{};
  }

  testing::TempDir dir_;
  const std::string path_ = dir_ / "messages.db";
  std::unique_ptr<Store> store_;
};

TEST(EnvelopeKey, Layout) {
  struct Case {
    int64_t ts;
    bool request;
    std::string want;
  } cases[] = {
      {1700000000, true, "K/R/00000000001700000000-m1"},
      {0, false, "K/C/00000000000000000000-m1"},
      {-5, false, "K/C/-0000000000000000005-m1"},
      {std::numeric_limits<int64_t>::min(), true, "K/R/-9223372036854775808-m1"},
      {std::numeric_limits<int64_t>::max(), false, "K/C/09223372036854775807-m1"},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvelopeKey(Env("K", c.ts, "m1"), c.request), c.want) << c.ts;
}

TEST_F(MailboxTest, RequestsCappedAtHundredContactsUnbounded) {
  for (int i = 1; i <= 150; ++i) ASSERT_TRUE(store_->Put(Env(kAlice, 1000 + i, "c" + std::to_string(i)), false));
  for (int i = 1; i <= 101; ++i) ASSERT_TRUE(store_->Put(Env(kAlice, i, "r" + std::to_string(i)), true));
  // Another recipient's requests are not touched by Alice's eviction.
  ASSERT_TRUE(store_->Put(Env(kBob, 1, "b1"), true));

  auto all = List(kAlice);
  ASSERT_EQ(all.size(), 250u);
  EXPECT_EQ(all.front().id, "c1");
  EXPECT_EQ(all[149].id, "c150");
  EXPECT_EQ(all[150].id, "r2");  // r1, the oldest request, was evicted
  EXPECT_EQ(all.back().id, "r101");
  EXPECT_EQ(Ids(List(kBob)), std::vector<std::string>{"b1"});

  // Evicting keeps the cap also when an older request arrives late.
  ASSERT_TRUE(store_->Put(Env(kAlice, 0, "late"), true));
  all = List(kAlice);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Envelope& e) { return e.id[0] != 'c'; }), 100);
  EXPECT_EQ(all[150].id, "late");
  EXPECT_EQ(all[151].id, "r3");
}

TEST_F(MailboxTest, ListOrderReplaceAndUndecodableValues) {
  ASSERT_TRUE(store_->Put(Env(kAlice, 5, "req"), true));
  ASSERT_TRUE(store_->Put(Env(kAlice, 9, "contact"), false));
  auto second = Env(kAlice, 9, "contact");
  second.payload = Bytes{9};
  ASSERT_TRUE(store_->Put(second, false));  // same key: replaces
  PutRaw(kAlice + "/C/00000000000000000001-junk", "not json");

  auto l = List(kAlice);
  EXPECT_EQ(Ids(l), (std::vector<std::string>{"contact", "req"}));
  EXPECT_EQ(l[0].payload, Bytes{9});
  EXPECT_EQ(*store_->Count(), 3u);
  EXPECT_TRUE(List(kBob).empty());
  // A recipient whose text is a prefix of another's sees only its own.
  EXPECT_TRUE(List(kAlice.substr(0, 42)).empty());
}

TEST_F(MailboxTest, DeleteRemovesFirstMatchInKeyOrderOnly) {
  ASSERT_TRUE(store_->Put(Env(kAlice, 7, "dup"), true));
  ASSERT_TRUE(store_->Put(Env(kAlice, 8, "dup"), false));
  ASSERT_TRUE(store_->Put(Env(kAlice, 3, "dup"), false));
  ASSERT_TRUE(store_->Put(Env(kBob, 1, "dup"), false));

  ASSERT_TRUE(store_->Delete(kAlice, "missing"));
  EXPECT_EQ(*store_->Count(), 4u);

  ASSERT_TRUE(store_->Delete(kAlice, "dup"));
  auto l = List(kAlice);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].ts, 8);  // the contact envelope at ts 3 went first
  EXPECT_EQ(l[1].ts, 7);
  EXPECT_EQ(List(kBob).size(), 1u);
}

TEST_F(MailboxTest, HasAnySeesOnlyTheRecipientsOwnEntries) {
  EXPECT_FALSE(*store_->HasAny(kAlice));
  ASSERT_TRUE(store_->Put(Env(kAlice, 7, "a1"), true));
  EXPECT_TRUE(*store_->HasAny(kAlice));
  EXPECT_FALSE(*store_->HasAny(kBob));
  // A key text that is a prefix of another recipient's is another recipient.
  EXPECT_FALSE(*store_->HasAny(std::string(kAlice).substr(0, 10)));
  ASSERT_TRUE(store_->Delete(kAlice, "a1"));
  EXPECT_FALSE(*store_->HasAny(kAlice));
}

TEST_F(MailboxTest, PurgeRemovesOlderThanCutoffAndKeepsUndecodable) {
  const int64_t t = 1700000000;
  ASSERT_TRUE(store_->Put(Env(kAlice, t - 1, "old"), false));
  ASSERT_TRUE(store_->Put(Env(kAlice, t, "edge"), true));
  ASSERT_TRUE(store_->Put(Env(kBob, -3, "negative"), false));
  PutRaw(kBob + "/C/00000000000000000000-junk", "{");

  ASSERT_TRUE(store_->PurgeExpired(t));
  EXPECT_EQ(Ids(List(kAlice)), std::vector<std::string>{"edge"});
  EXPECT_TRUE(List(kBob).empty());
  EXPECT_EQ(*store_->Count(), 2u);  // "edge" and the undecodable entry
}

TEST_F(MailboxTest, CountByRecipient) {
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(store_->Put(Env(kAlice, i, "a" + std::to_string(i)), false));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->Put(Env(kBob, i, "b" + std::to_string(i)), i == 0));
  PutRaw("/C/00000000000000000000-x", "{}");
  PutRaw("noslash", "{}");

  auto counts = store_->CountByRecipient();
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<std::string, uint64_t>{{kAlice, 2}, {kBob, 3}}));
  EXPECT_EQ(*store_->Count(), 7u);
}

TEST_F(MailboxTest, OversizedKeyIsAnErrorAndStoresNothing) {
  auto st = store_->Put(Env(kAlice, 1, std::string(600, 'x')), true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrKeyTooLong));
  EXPECT_EQ(*store_->Count(), 0u);
  // The longest key that fits is stored.
  const size_t fixed = kAlice.size() + 3 + 20 + 1;
  ASSERT_TRUE(store_->Put(Env(kAlice, 1, std::string(kMaxKeySize - fixed, 'y')), true));
  EXPECT_EQ(*store_->Count(), 1u);
}

TEST_F(MailboxTest, SurvivesReopenAndFailsCleanlyAfterClose) {
  ASSERT_TRUE(store_->Put(Env(kAlice, 1, "m"), false));
  Reopen();
  EXPECT_EQ(Ids(List(kAlice)), std::vector<std::string>{"m"});

  ASSERT_TRUE(store_->Close());
  EXPECT_TRUE(store_->Put(Env(kAlice, 2, "n"), false).error().Is(kv::kErrClosed));
  EXPECT_FALSE(store_->List(kAlice));
  EXPECT_FALSE(store_->Count());
}

TEST(MailboxOpen, ErrorIsWrapped) {
  auto s = Store::Open("/nonexistent-dir/messages.db");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("open db: ", 0), 0u) << s.error().Text();
}

// Paging walks the same entries as List, in the same order, each once,
// whatever the page size; a page holds at least one entry.
TEST_F(MailboxTest, PagesCoverTheMailboxOnceInOrder) {
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(store_->Put(Env(kAlice, 100 + i, "c" + std::to_string(i)), false));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->Put(Env(kAlice, i, "r" + std::to_string(i)), true));
  ASSERT_TRUE(store_->Put(Env(kBob, 1, "other"), false));
  const auto all = Ids(List(kAlice));
  for (size_t max_bytes : {size_t{0}, size_t{1}, size_t{200}, size_t{1} << 20}) {
    SCOPED_TRACE(max_bytes);
    std::vector<std::string> paged;
    std::string after;
    size_t pages = 0;
    do {
      auto page = store_->ListPage(kAlice, after, max_bytes);
      ASSERT_TRUE(page) << page.error().Text();
      ASSERT_FALSE(page->envelopes.empty());
      for (const auto& e : page->envelopes) paged.push_back(e.id);
      after = page->next_key;
      ASSERT_LT(++pages, 20u);
    } while (!after.empty());
    EXPECT_EQ(paged, all);
    if (max_bytes <= 1) {
      EXPECT_EQ(pages, all.size());
    } else if (max_bytes == size_t{1} << 20) {
      EXPECT_EQ(pages, 1u);
    }
  }
  auto empty = store_->ListPage(std::string(43, 'Z'), "", 1 << 20);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->envelopes.empty());
  EXPECT_TRUE(empty->next_key.empty());
}

// Remove tells whose envelope it deleted, so that only its real sender is
// told of the delivery; ids that only share a prefix or suffix do not match.
TEST_F(MailboxTest, RemoveReturnsTheSenderOfTheDeletedEnvelope) {
  auto from_carol = Env(kAlice, 5, "m-1");
  from_carol.from = "carol";
  ASSERT_TRUE(store_->Put(from_carol, false));
  ASSERT_TRUE(store_->Put(Env(kAlice, 6, "1"), false));
  ASSERT_TRUE(store_->Put(Env(kAlice, 7, "m-10"), true));

  auto removed = store_->Remove(kAlice, "m-1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "carol");
  removed = store_->Remove(kAlice, "m-1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::nullopt);
  removed = store_->Remove(kBob, "1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::nullopt);
  EXPECT_EQ(Ids(List(kAlice)), (std::vector<std::string>{"1", "m-10"}));
}

// Runs one awaited store call to completion on an io_context of its own.
template <class T>
T Await(boost::asio::awaitable<T> call) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(call), boost::asio::use_future);
  io.run();
  return done.get();
}

// The awaited calls keep the blocking ones' rules: the request cap in the
// same transaction, the key limit, the sender of what was removed (of each,
// for several), and kErrClosed once the store is closed.
TEST_F(MailboxTest, AwaitedPutAndRemoveKeepTheRulesOfTheBlockingOnes) {
  for (int i = 1; i <= 101; ++i) {
    ASSERT_TRUE(Await(store_->PutAsync(Env(kAlice, i, "r" + std::to_string(i)), true)));
  }
  auto from_carol = Env(kAlice, 200, "c1");
  from_carol.from = "carol";
  ASSERT_TRUE(Await(store_->PutAsync(from_carol, false)));
  auto all = List(kAlice);
  ASSERT_EQ(all.size(), 101u);
  EXPECT_EQ(all.front().id, "c1");
  EXPECT_EQ(all[1].id, "r2");  // r1 evicted
  EXPECT_TRUE(Await(store_->PutAsync(Env(kAlice, 1, std::string(600, 'x')), false)).error().Is(kErrKeyTooLong));

  auto removed = Await(store_->RemoveAsync(kAlice, "c1"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "carol");
  removed = Await(store_->RemoveAsync(kAlice, "c1"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::nullopt);
  EXPECT_EQ(*store_->Count(), 100u);

  // Several at once, in order, in one transaction: a missing id names nobody.
  auto several = Await(store_->RemoveAllAsync(kAlice, {"r2", "c1", "r3", "r3"}));
  ASSERT_TRUE(several);
  EXPECT_EQ(*several, (std::vector<std::optional<std::string>>{kBob, std::nullopt, kBob, std::nullopt}));
  EXPECT_EQ(*store_->Count(), 98u);
  EXPECT_EQ(List(kAlice).front().id, "r4");

  ASSERT_TRUE(store_->Close());
  EXPECT_TRUE(Await(store_->PutAsync(Env(kAlice, 2, "n"), false)).error().Is(kv::kErrClosed));
  EXPECT_TRUE(Await(store_->RemoveAsync(kAlice, "r5")).error().Is(kv::kErrClosed));
  EXPECT_TRUE(Await(store_->RemoveAllAsync(kAlice, {"r5"})).error().Is(kv::kErrClosed));
}

Envelope Big(int64_t ts, std::string id) {
  Envelope e = Env(kAlice, ts, std::move(id));
  e.payload = Bytes(32 << 10, 7);
  return e;
}

std::vector<std::string> AllIds(Store& store) {
  auto l = store.List(kAlice);
  return l ? Ids(*l) : std::vector<std::string>{};
}

// A mailbox at the databases' budget refuses new envelopes (both puts) with
// kErrStorageFull and stores nothing of them, while what it holds is still
// listed and removed; an envelope handed back after its sender was told it
// is safe is stored anyway. Removing makes room again.
TEST(MailboxSpace, FullRefusesNewEnvelopesButKeepsAndRemovesStoredOnes) {
  testing::TempDir dir;
  kv::SpaceGuard guard({.reserve_bytes = 0, .budget_bytes = 2 << 20});
  kv::Options o;
  o.space = &guard;
  auto store = Store::Open(dir / "messages.db", o).value();
  std::vector<std::string> stored;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "m" + std::to_string(i);
    guard.Refresh();  // twice: only what is stored counts, nothing admitted before
    guard.Refresh();
    Status st = store->Put(Big(i, id), false);
    if (!st) {
      EXPECT_TRUE(st.error().Is(kv::kErrStorageFull)) << st.error().Text();
      break;
    }
    stored.push_back(id);
  }
  ASSERT_GT(stored.size(), 10u);
  ASSERT_LT(stored.size(), 200u) << "the budget was never reached";
  EXPECT_TRUE(Await(store->PutAsync(Big(300, "async"), false)).error().Is(kv::kErrStorageFull));
  EXPECT_EQ(AllIds(*store), stored);

  ASSERT_TRUE(store->PutAcknowledged(Big(400, "handed-back"), false));
  stored.push_back("handed-back");
  EXPECT_EQ(AllIds(*store), stored);

  auto removed = Await(store->RemoveAllAsync(kAlice, stored));
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*store->Count(), 0u);
  guard.Refresh();
  guard.Refresh();
  EXPECT_TRUE(store->Put(Big(500, "again"), false));
}

// A file that cannot grow (its map at the largest size) fails the put with
// kErrStorageFull instead of crashing, keeps every envelope it had, and
// still takes acknowledgements, after which it stores again.
TEST(MailboxSpace, FileThatCannotGrowFailsThePutAndStillRemoves) {
  testing::TempDir dir;
  kv::Options o;
  o.initial_map_size = o.max_map_size = 1 << 20;
  auto store = Store::Open(dir / "messages.db", o).value();
  std::vector<std::string> stored;
  Status st = Ok();
  for (int i = 0; i < 64 && st; ++i) {
    const std::string id = "m" + std::to_string(i);
    st = i % 2 == 0 ? store->Put(Big(i, id), false) : Await(store->PutAsync(Big(i, id), false));
    if (st) stored.push_back(id);
  }
  ASSERT_FALSE(st) << "1 MiB never filled";
  EXPECT_TRUE(st.error().Is(kv::kErrStorageFull)) << st.error().Text();
  EXPECT_EQ(AllIds(*store), stored);
  for (const auto& id : stored) ASSERT_TRUE(Await(store->RemoveAsync(kAlice, id))) << id;
  EXPECT_EQ(*store->Count(), 0u);
  EXPECT_TRUE(store->Put(Big(100, "again"), false));
}

}  // namespace
}  // namespace kestrune::homenode
