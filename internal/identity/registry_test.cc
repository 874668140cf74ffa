/*
 * Runs a Registry against one DHT node and a record store on disk, checking publishing, lookup by
 * name and by key, error texts and republishing after a restart. SetUp wires node, store and
 * registry together, and small helpers turn the registry's coroutines into blocking calls on the
 * node's host. Tests that need bad data put it into the DHT directly, past the registry. The
 * signed records are shared and const, so a test copies one before it publishes or alters it.
 */
#include "internal/identity/registry.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "internal/identity/record.h"
#include "lib/base/test_dir.h"
#include "lib/json/codec.h"
#include "tests/support/client_records.h"
#include "tests/support/ws_client.h"

namespace kestrune::identity {
namespace {

using namespace std::chrono_literals;
using protocol::UserRecord;

// Records cost a proof of work each: made once for the whole suite.
struct Records {
  kestrune::testing::Identity alice = kestrune::testing::Identity::Generate();
  kestrune::testing::Identity bob = kestrune::testing::Identity::Generate();
  // Same name and same identity, with ts 5 and 3: the pair shows which of two valid records wins.
  UserRecord alice5 = kestrune::testing::MakeUserRecord("alice", alice, 5);
  UserRecord alice3 = kestrune::testing::MakeUserRecord("alice", alice, 3);
  UserRecord bob1 = kestrune::testing::MakeUserRecord("bob", bob, 1);
};
const Records& R() {
  // Built on first use and kept until the program ends.
  static const Records r;
  return r;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = dht::Node::New(0, VerifyRecord).value();
    auto db = kv::Db::Open(dir_ / "users.db").value();
    // The database handle moves into the store, which owns it from here on.
    store_ = Store::New(std::move(db)).value();
    registry_ = std::make_unique<Registry>(node_.get());
    registry_->SetStore(store_.get(), &disk_);
    registry_->SetHomeNodeAddr("/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWHome");
    registry_->SetHomeAdvertiser([this](const std::string& k) { advertised_.push_back(k); });
  }

  template <class T, class F>
  T Run(F f) {
    std::optional<T> out;
    // The lambda writes to out by reference, and out is read right after, so this relies on
    // RunBlocking returning only once the coroutine has finished. The optional spares T a default
    // constructor.
    node_->Host().RunBlocking([&]() -> p2p::Task<void> { out.emplace(co_await f()); });
    return std::move(*out);
  }
  Status Publish(UserRecord& r) {
    return Run<Status>([&] { return registry_->Publish(r); });
  }
  Result<UserRecord> Lookup(const std::string& name) {
    return Run<Result<UserRecord>>([&] { return registry_->Lookup(name, 2s); });
  }
  Result<UserRecord> ByKey(const std::string& key) {
    return Run<Result<UserRecord>>([&] { return registry_->LookupByPubKey(key, 2s); });
  }
  void PutRaw(const std::string& key, const std::string& value) {
    // The put's status is dropped; tests judge the outcome by the lookup that follows.
    Run<Status>([&] { return node_->PutValue(key, Bytes(value.begin(), value.end()), 1s); });
  }

  kestrune::testing::TempDir dir_;
  boost::asio::thread_pool disk_{1};
  std::unique_ptr<dht::Node> node_;
  std::unique_ptr<Store> store_;
  // Members are destroyed in reverse order, so the registry goes before the store, pool and node
  // whose raw pointers it was given.
  std::unique_ptr<Registry> registry_;
  std::vector<std::string> advertised_;
};

TEST_F(RegistryTest, PublishFillsTheHomeAndIsFoundByNameAndKey) {
  UserRecord r = R().alice5;
  ASSERT_TRUE(Publish(r));
  ASSERT_TRUE(r.home_nodes);
  EXPECT_EQ(*r.home_nodes, std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWHome"});
  // One publish advertises once, under the public key and not the username.
  EXPECT_EQ(advertised_, std::vector<std::string>{R().alice.key});
  auto by_name = Lookup("alice");
  ASSERT_TRUE(by_name) << by_name.error().Text();
  // Comparing the JSON covers each encoded field at once, including the home address that Publish
  // wrote into r.
  EXPECT_EQ(json::Encode(*by_name), json::Encode(r));
  auto by_key = ByKey(R().alice.key);
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->username, "alice");

  // A record that names its homes keeps them.
  UserRecord b = R().bob1;
  b.home_nodes = std::vector<std::string>{"/dns4/elsewhere/tcp/1"};
  ASSERT_TRUE(Publish(b));
  EXPECT_EQ(*b.home_nodes, std::vector<std::string>{"/dns4/elsewhere/tcp/1"});

  UserRecord bad = R().alice5;
  // Only the nonce differs from a valid record, and that is enough for the signature check to
  // fail.
  bad.pow_nonce = "AAAA";
  auto refused = Publish(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid record: signature verification failed");
}

TEST_F(RegistryTest, LookupErrorsTellMissingFromCorrupt) {
  auto missing = Lookup("nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("not found: ")) << missing.error().Text();
  EXPECT_FALSE(missing.error() == kErrCorruptRecord);

  PutRaw("/kestrune/user/carol", "{not json");
  auto undecodable = Lookup("carol");
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error() == kErrCorruptRecord);
  EXPECT_TRUE(undecodable.error().Text().starts_with("corrupt record: decode: ")) << undecodable.error().Text();

  UserRecord forged = R().bob1;
  forged.username = "dave";  // the signature covers the name
  // The forged record is well-formed JSON, so it gets past decoding and fails at verification; the
  // expected text therefore has no "decode: " part.
  PutRaw("/kestrune/user/dave", json::Encode(forged));
  auto unverified = Lookup("dave");
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().Text(), "corrupt record: signature verification failed");
}

TEST_F(RegistryTest, KeysRegisteredHereAreAnsweredThroughTheirName) {
  UserRecord r = R().alice5;
  ASSERT_TRUE(Publish(r));
  // Whatever the key's own entry holds, the name's entry answers.
  PutRaw("/kestrune/user-by-pubkey/" + R().alice.key, "garbage");
  auto by_key = ByKey(R().alice.key);
  ASSERT_TRUE(by_key) << by_key.error().Text();
  EXPECT_EQ(by_key->username, "alice");
  // A key registered elsewhere is looked up under its own entry.
  PutRaw("/kestrune/user-by-pubkey/" + R().bob.key, "garbage");
  // Bob's record was never published through this registry, so the garbage under his key is what
  // gets read.
  auto other = ByKey(R().bob.key);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error() == kErrCorruptRecord);
}

TEST_F(RegistryTest, TheStoreKeepsTheEarliestAndRepublishesAfterARestart) {
  UserRecord later = R().alice5, earlier = R().alice3, b = R().bob1;
  ASSERT_TRUE(Publish(earlier));
  ASSERT_TRUE(Publish(later));  // accepted: the cache serves it here
  ASSERT_TRUE(Publish(b));
  auto listed = store_->List().value();
  // Three publishes leave two entries, since both records for alice share one key. The store
  // already holds ts 3 when ts 5 arrives, so the second write is skipped.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].username, "alice");
  EXPECT_EQ(listed[0].ts, 3);
  EXPECT_EQ(store_->Count().value(), 2u);
  EXPECT_EQ(Lookup("alice")->ts, 5);

  // A new node (empty cache) on the same store: the stored, earlier record.
  registry_.reset();
  // The old registry is gone before its node is replaced, as it was given a raw pointer to that
  // node.
  node_ = dht::Node::New(0, VerifyRecord).value();
  registry_ = std::make_unique<Registry>(node_.get());
  registry_->SetStore(store_.get(), &disk_);
  // Shows that the new node starts without the record, so the later hit must come from
  // RepublishAll.
  EXPECT_FALSE(Lookup("alice"));
  ASSERT_TRUE(Run<Status>([&] { return registry_->RepublishAll(); }));
  EXPECT_EQ(Lookup("alice")->ts, 3);
  EXPECT_EQ(ByKey(R().bob.key)->username, "bob");  // under the key's own entry
  EXPECT_EQ(advertised_.size(), 3u);  // republishing advertises nothing

  ASSERT_TRUE(store_->Delete("bob"));
  EXPECT_EQ(store_->Count().value(), 1u);
}

TEST(RegistryConnected, TracksNamesOfOpenSessions) {
  // Session tracking needs no DHT node, so a null one will do here.
  Registry r(nullptr);
  r.MarkConnected("alice");
  r.MarkConnected("bob");
  // Marking a name twice still lists it once.
  r.MarkConnected("alice");
  r.MarkDisconnected("bob");
  EXPECT_EQ(r.ConnectedUsernames(), std::vector<std::string>{"alice"});
}

}  // namespace
}  // namespace kestrune::identity
