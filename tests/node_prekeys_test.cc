// Prekey bundles against a running node: who may publish, and one-time
// prekeys handed out once each.
#include <set>

#include <gtest/gtest.h>

#include "internal/protocol/records.h"
#include "lib/json/codec.h"
#include "tests/support/client_records.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using protocol::PreKeyBundlePublication;
using protocol::PreKeyBundleResponse;
using protocol::PreKeyEntry;

// Checks over live client connections which bundles a node refuses and how it deals out one-time
// prekeys. Bundle builds the payloads, and json::Encode turns them into frames' contents. The test
// needs its order: alice registers first because publishing requires a record, the refusals run
// before anything is stored, and the fetches then count down from what the two accepted
// publications left behind.
class Prekeys : public NodeFixture {};

// Key ids run from 0 to one_times - 1, so bundles of different sizes overlap: a bundle of 3
// repeats ids 0, 1 and 2 of a bundle of 200.
PreKeyBundlePublication Bundle(const std::string& identity_pub, uint32_t one_times, bool kyber = true) {
  PreKeyBundlePublication b;
  b.identity_pub = identity_pub;
  b.signed_prekey = PreKeyEntry{1, Bytes{1, 2, 3}};
  if (kyber) b.signed_kyber_prekey = protocol::SignedKyberPreKeyEntry{2, Bytes{4, 5}, Bytes{6}};
  std::vector<PreKeyEntry> list;
  for (uint32_t i = 0; i < one_times; ++i) list.push_back(PreKeyEntry{i, Bytes{static_cast<uint8_t>(i)}});
  b.one_time_prekeys = std::move(list);
  return b;
}

TEST_F(Prekeys, OnlyTheRegisteredOwnerPublishesAndEachOneTimePrekeyGoesOnce) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  const auto record = MakeUserRecord("alice", alice, 1);
  auto a = Connect(alice);
  ASSERT_EQ(Request(*a, "register_user", json::Encode(record)).type, "ack");
  auto b = Connect(bob);

  struct Case {
    const char* what;
    WsClient* session;
    std::string payload;
    std::string reason;
  } refused[] = {
      {"not a bundle", a.get(), R"([1])", "invalid_payload"},
      {"201 one-time prekeys (before the registry)", b.get(), json::Encode(Bundle("x", 201)), "too_many_prekeys"},
      {"publisher not registered", b.get(), json::Encode(Bundle("x", 1)), "not_registered"},
      {"identity key not the record's", a.get(), json::Encode(Bundle("other", 1)), "foreign_identity"},
      {"no Kyber prekey", a.get(), json::Encode(Bundle(record.x25519_pub, 1, false)), "missing_kyber_prekey"},
  };
  for (const auto& c : refused) EXPECT_EQ(Request(*c.session, "publish_prekeys", c.payload).Reason(), c.reason) << c.what;
  EXPECT_EQ(Request(*a, "publish_prekeys", json::Encode(Bundle(record.x25519_pub, 200))).type, "ack");
  EXPECT_EQ(Request(*a, "publish_prekeys", json::Encode(Bundle(record.x25519_pub, 3))).type, "ack");  // 0..2 again

  std::set<uint32_t> handed;
  // The second publication neither replaced the first nor added duplicates: 200 distinct ids are
  // held, so the first fetch leaves 199. Replacing would have left 2, counting repeats 202.
  for (int64_t left = 199; left >= 197; --left) {
    auto reply = Request(*b, "fetch_prekeys", R"({"pubkey":")" + alice.key + R"("})");
    ASSERT_EQ(reply.type, "prekey_bundle");
    auto bundle = json::Decode<PreKeyBundleResponse>(reply.payload).value();
    EXPECT_TRUE(bundle.found);
    EXPECT_EQ(bundle.identity_pub, record.x25519_pub);
    ASSERT_TRUE(bundle.one_time_prekey);
    // insert reports false for an id already in the set, which would mean that one prekey was
    // handed out twice.
    EXPECT_TRUE(handed.insert(bundle.one_time_prekey->key_id).second);
    EXPECT_EQ(bundle.remaining_one_time, left);
  }
  // An owner without a bundle is an ordinary answer, not an error.
  auto unknown = Request(*b, "fetch_prekeys", R"({"pubkey":")" + bob.key + R"("})");
  EXPECT_EQ(unknown.payload, R"({"found":false,"remaining_one_time":0})");
  EXPECT_EQ(Request(*b, "fetch_prekeys", R"("x")").Reason(), "invalid_payload");
}

}  // namespace
}  // namespace kestrune::testing
