/*
 * Runs the store against a real database in a temporary directory, covering the stored JSON, key
 * order, a record that does not decode, and deletion.
 */
#include "internal/fedpeers/store.h"

#include <gtest/gtest.h>

#include "lib/base/test_dir.h"

namespace kestrune::fedpeers {
namespace {

TEST(NeighborStore, RecordsByPeerInKeyOrder) {
  kestrune::testing::TempDir dir;
  auto db = kv::Db::Open(dir / "neighbors.db").value();
  auto store = Store::New(*db).value();

  // B is stored before A, so the order List returns must come from the keys.
  const Neighbor b{"B", {"/ip4/10.0.0.2/tcp/2/p2p/B"}, "", "in", "incoming", 10, 11, ""};
  const Neighbor a{"A", {}, "lab", "out", "error", 20, 0, "dial failed"};
  ASSERT_TRUE(store->Put(b));
  ASSERT_TRUE(store->Put(a));
  // Written past Store::Put, which could not produce broken JSON.
  ASSERT_TRUE(db->Update([](kv::Txn& txn) { return txn.Put(kBucket, "C", "{broken"); }));

  std::optional<std::string> stored;
  // Reads the raw value to pin the stored form: an empty label is written, an empty lastError is
  // not.
  ASSERT_TRUE(db->View([&](kv::Txn& txn) -> Status {
    auto v = txn.Get(kBucket, "B");
    if (v && *v) stored = std::string(**v);
    return Ok();
  }));
  EXPECT_EQ(stored, R"({"peerID":"B","addrs":["/ip4/10.0.0.2/tcp/2/p2p/B"],"label":"","direction":"in",)"
                    R"("state":"incoming","addedAt":10,"lastSeen":11})");
  EXPECT_EQ(store->Get("A").value(), a);
  EXPECT_EQ(store->Get("Z").value(), std::nullopt);
  EXPECT_FALSE(store->Get("C"));
  EXPECT_EQ(store->List().value(), (std::vector<Neighbor>{a, b}));
  // Counts the broken record "C" too, although List skipped it.
  EXPECT_EQ(store->Count().value(), 3u);

  ASSERT_TRUE(store->Delete("A"));
  // The second delete finds no record and must still succeed.
  ASSERT_TRUE(store->Delete("A"));
  EXPECT_EQ(store->List().value(), (std::vector<Neighbor>{b}));
}

}  // namespace
}  // namespace kestrune::fedpeers
