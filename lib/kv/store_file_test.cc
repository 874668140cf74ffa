#include "lib/kv/store_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "lib/base/test_dir.h"

namespace kestrune::kv {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

using Contents = std::map<std::string, std::map<std::string, std::string>>;

// Every bucket with its entries, as a walk sees them.
class Collect final : public WalkVisitor {
 public:
  bool BeginBucket(std::string_view name, uint64_t) override {
    contents[std::string(name)];
    return true;
  }
  void Visit(std::string_view bucket, const Entry& e) override {
    contents[std::string(bucket)][std::string(e.key)] = std::string(e.value);
  }
  void NotABucket(std::string_view name, const Error&) override { not_buckets.emplace_back(name); }
  Contents contents;
  std::vector<std::string> not_buckets;
};

Contents WalkAll(const std::string& path) {
  auto db = ReadOnlyDb::Open(path);
  EXPECT_TRUE(db) << db.error().Text();
  if (!db) return {};
  Collect c;
  EXPECT_TRUE((*db)->Walk(c));
  EXPECT_TRUE(c.not_buckets.empty());
  return c.contents;
}

class StoreFileTest : public ::testing::Test {
 protected:
  // "a": three small entries; "big": one value spilling onto overflow
  // pages; "empty": no entries. The database stays open, as a node's would.
  void SetUp() override {
    auto db = Db::Open(path_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->EnsureBuckets({"a", "big", "empty"}));
    ASSERT_TRUE(db_->Update([&](Txn& t) -> Status {
      const std::pair<std::string_view, std::string_view> small[] = {
          {"k1", "v"}, {"k22", "vv"}, {"k333", std::string_view("\0\xff\n", 3)}};
      for (auto [k, v] : small) {
        if (auto st = t.Put("a", k, v); !st) return st;
      }
      return t.Put("big", "blob", std::string(100000, 'x'));
    }));
  }

  testing::TempDir dir_;
  const std::string path_ = dir_ / "live.db";
  std::unique_ptr<Db> db_;
};

TEST_F(StoreFileTest, StatsCountBucketsKeysAndBytesOfTheLiveFile) {
  auto ro = ReadOnlyDb::Open(path_);
  ASSERT_TRUE(ro) << ro.error().Text();
  auto st = (*ro)->Stats();
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(st->buckets.size(), 3u);
  const BucketStats& a = st->buckets[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.keys, 3u);
  EXPECT_EQ(a.key_bytes, 2u + 3u + 4u);
  EXPECT_EQ(a.value_bytes, 1u + 2u + 3u);
  EXPECT_EQ(a.pages.depth, 1u);
  EXPECT_EQ(a.pages.leaf_pages, 1u);
  const BucketStats& big = st->buckets[1];
  EXPECT_EQ(big.name, "big");
  EXPECT_EQ(big.keys, 1u);
  EXPECT_EQ(big.value_bytes, 100000u);
  EXPECT_GE(big.pages.overflow_pages * st->page_size, 100000u);
  EXPECT_EQ(st->buckets[2].name, "empty");
  EXPECT_EQ(st->buckets[2].keys, 0u);
  EXPECT_EQ(st->buckets[2].pages.Total(), 0u);
  EXPECT_TRUE(st->not_buckets.empty());
  EXPECT_GT(st->page_size, 0u);
  EXPECT_EQ(st->map_size, db_->MapSize());
  EXPECT_LE((st->last_page + 1) * st->page_size, st->file_size);
  EXPECT_GE(st->readers, 1u);  // ours
  EXPECT_EQ(st->max_readers, 1024u);

  // A later read sees what the node committed meanwhile.
  ASSERT_TRUE(db_->Update([](Txn& t) { return t.Put("empty", "now", "here"); }));
  st = (*ro)->Stats();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->buckets[2].keys, 1u);
}

TEST_F(StoreFileTest, CompactedCopyHoldsTheSameEntriesAndNoFreePages) {
  // Freed pages: the copy leaves them out.
  ASSERT_TRUE(db_->Update([](Txn& t) { return t.Delete("big", "blob"); }));
  ASSERT_TRUE(db_->Update([](Txn& t) { return t.Put("a", "after", "delete"); }));
  const std::string before = ReadAll(path_);
  const std::string dest = dir_ / "copy.db";
  {
    auto ro = ReadOnlyDb::Open(path_);
    ASSERT_TRUE(ro) << ro.error().Text();
    auto src_stats = (*ro)->Stats();
    ASSERT_TRUE(src_stats);
    EXPECT_GT(src_stats->free_pages, 0u);
    ASSERT_TRUE((*ro)->CopyCompacted(dest));
    // A second copy never replaces the first.
    const std::string first_copy = ReadAll(dest);
    Status again = (*ro)->CopyCompacted(dest);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(kErrDestExists)) << again.error().Text();
    EXPECT_EQ(ReadAll(dest), first_copy);
  }
  EXPECT_EQ(ReadAll(path_), before) << "the source changed";
  // Nothing left beside the copy but the copy (and the source's files).
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
    EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
  }
  EXPECT_EQ(WalkAll(dest), WalkAll(path_));
  EXPECT_EQ(WalkAll(dest)["a"]["after"], "delete");
  EXPECT_EQ(testing::FileMode(dest), 0600u);
  {
    auto copy = ReadOnlyDb::Open(dest);
    ASSERT_TRUE(copy);
    auto st = (*copy)->Stats();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->free_pages, 0u);
    EXPECT_LT(st->file_size, before.size());
  }
  // The copy is a store the node opens and writes.
  auto opened = Db::Open(dest);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE((*opened)->Update([](Txn& t) { return t.Put("empty", "k", "v"); }));
  EXPECT_EQ(CountBucket(**opened, "a").value(), 4u);
}

TEST_F(StoreFileTest, CopyIntoAMissingDirectoryFailsCleanly) {
  auto ro = ReadOnlyDb::Open(path_);
  ASSERT_TRUE(ro);
  Status st = (*ro)->CopyCompacted(dir_ / "no/such/dir/copy.db");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("no/such/dir"), std::string::npos) << st.error().Text();
}

TEST(StoreFileRefusal, FilesThatAreNoStore) {
  testing::TempDir dir;
  // A whole store to cut short.
  const std::string good = dir / "good.db";
  {
    auto db = Db::Open(good);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->EnsureBuckets({"b"}));
    ASSERT_TRUE((*db)->Update([](Txn& t) { return t.Put("b", "k", std::string(50000, 'v')); }));
  }
  const std::string store = ReadAll(good);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_GT(store.size(), 4 * page);
  std::string bad_magic = store;
  bad_magic[16] ^= 1;

  struct Case {
    const char* what;
    std::string name;
    std::string bytes;  // written unless `dir`
    bool is_dir = false;
    bool not_a_store = true;  // else: a plain open error
  } cases[] = {
      {"missing", "missing.db", "", false, false},
      {"directory", "dir.db", "", true},
      {"empty", "empty.db", ""},
      {"text", "text.db", "hello, I am a text file\n"},
      {"text of two pages", "text2.db", std::string(2 * page + 100, 'a')},
      {"one meta page only", "half.db", store.substr(0, page)},
      {"truncated", "cut.db", store.substr(0, store.size() - page)},
      {"bad magic", "magic.db", bad_magic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / c.name;
    if (c.is_dir) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else if (std::string_view(c.what) != "missing") {
      WriteAll(path, c.bytes);
    }
    Status check = CheckStoreFile(path);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().Is(kErrNotAStore), c.not_a_store) << check.error().Text();
    EXPECT_NE(check.error().Text().find(path), std::string::npos) << check.error().Text();
    auto db = ReadOnlyDb::Open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Text(), check.error().Text());
    // Nothing was created beside it.
    EXPECT_FALSE(std::filesystem::exists(path + "-lock"));
  }
  EXPECT_TRUE(CheckStoreFile(good));
}

}  // namespace
}  // namespace kestrune::kv
