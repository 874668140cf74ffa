/*
 * Tests the invite store on a real database file with a manual clock: publishing, claiming,
 * cancelling, cleanup and open errors. Descriptors are signed with fixed test keys and passed to
 * the store, and its buckets are then read directly through Keys and Entries. These helpers close
 * the store, open the file themselves and reopen the store afterwards, so the steps that follow
 * also depend on the data having reached the file.
 */
#include "internal/invites/store.h"

#include <map>

#include <gtest/gtest.h>

#include "internal/crypto/canonical.h"
#include "internal/crypto/keys.h"
#include "internal/crypto/test_keys.h"
#include "lib/base/test_dir.h"

namespace kestrune::invites {
namespace {

using crypto::testing::TestKey;
using protocol::InviteDescriptor;

// The manual clock has to start at this second: tests claim without setting it first and expect
// claimed_at to equal kT0.
constexpr int64_t kT0 = 1700000000;

// Sixteen copies of one byte, the id length Publish accepts; different bytes give different ids.
std::string InviteId(uint8_t b) { return Base64UrlEncode(Bytes(16, b)); }

InviteDescriptor Descriptor(const TestKey& owner, std::string id, int64_t expiry) {
  InviteDescriptor d;
  d.invite_id = std::move(id);
  d.owner = owner.pub_b64;
  d.expiry = expiry;
  // Signs the three fields as they stand now. A test that changes one of them later gets a
  // descriptor whose signature no longer fits.
  d.sig = owner.Sign(crypto::InviteInput(d.invite_id, d.owner, d.expiry));
  return d;
}

class InvitesTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void TearDown() override { store_.reset(); }
  std::string Path() const { return dir_ / "invites.db"; }
  void Reopen() {
    // The old store must let go of the file before it is opened again.
    store_.reset();
    auto s = Store::Open(Path(), node_.secret, clock_);
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
  }
  // Reads or writes the raw buckets with the store closed, then reopens it.
  std::vector<std::string> Keys(std::string_view bucket) {
    std::vector<std::string> keys;
    for (auto& [k, v] : Entries(bucket)) keys.push_back(k);
    return keys;
  }
  // Copies keys and values out before the database closes. The map sorts by key, so expected lists
  // must be in key order.
  std::map<std::string, std::string> Entries(std::string_view bucket) {
    store_.reset();
    std::map<std::string, std::string> entries;
    auto db = kv::Db::Open(Path());
    EXPECT_TRUE(db);
    EXPECT_TRUE((*db)->View([&](kv::Txn& t) -> Status {
      auto cur = t.OpenCursor(bucket);
      for (auto e = cur->First(); e; e = cur->Next()) entries.emplace(e->key, e->value);
      return Ok();
    }));
    (*db)->Close();
    Reopen();
    return entries;
  }
  // Skips the checks in Publish and touches only the given bucket, so a junk invite has no index
  // entry.
  void PutRaw(std::string_view bucket, const std::string& key, const std::string& value) {
    store_.reset();
    auto db = kv::Db::Open(Path());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update([&](kv::Txn& t) { return t.Put(bucket, key, value); }));
    (*db)->Close();
    Reopen();
  }
  void AdvanceTo(int64_t unix) { clock_.Set(Clock::TimePoint(std::chrono::seconds(unix))); }

  TestKey node_{9}, alice_{1}, bob_{2}, carol_{3};
  // The store keeps a reference to this clock, so AdvanceTo takes effect at once and the clock
  // must outlive store_.
  ManualClock clock_;
  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(InvitesTest, ClaimReturnsNodeSignedReceiptOnce) {
  const auto d = Descriptor(alice_, InviteId(1), kT0 + 100);
  ASSERT_TRUE(store_->Publish(d));
  // An unclaimed invite is stored without any "claim" member.
  EXPECT_EQ(Entries(kInvitesBucket)[d.invite_id], "{\"descriptor\":" + json::Encode(d) + "}");

  auto r = store_->Claim(d.invite_id, bob_.pub_b64);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->invite_id, d.invite_id);
  EXPECT_EQ(r->owner, alice_.pub_b64);
  EXPECT_EQ(r->claimer, bob_.pub_b64);
  EXPECT_EQ(r->claimed_at, kT0);
  ASSERT_TRUE(r->node_sig);
  // The signed input is rebuilt from the expected values, so the check fails if the node signed
  // anything else.
  EXPECT_TRUE(crypto::Verify(node_.pub, crypto::ClaimInput(d.invite_id, d.owner, bob_.pub_b64, kT0), *r->node_sig));

  EXPECT_EQ(Entries(kInvitesBucket)[d.invite_id],
            "{\"descriptor\":" + json::Encode(d) + ",\"claim\":" + json::Encode(*r) + "}");
  // Even the same claimer does not get the receipt a second time.
  EXPECT_TRUE(store_->Claim(d.invite_id, bob_.pub_b64).error().Is(kErrAlreadyClaimed));
  EXPECT_TRUE(store_->Claim(d.invite_id, carol_.pub_b64).error().Is(kErrAlreadyClaimed));
  EXPECT_TRUE(store_->Claim(InviteId(2), bob_.pub_b64).error().Is(kErrNotFound));

  auto pending = store_->Pending(alice_.pub_b64);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(json::Encode((*pending)[0]), json::Encode(*r));
  // Pending goes by owner: bob claimed an invite but owns none.
  EXPECT_TRUE(store_->Pending(bob_.pub_b64)->empty());
}

TEST_F(InvitesTest, ClaimFailsFromTheExpirySecondOn) {
  ASSERT_TRUE(store_->Publish(Descriptor(alice_, InviteId(1), kT0 + 1)));
  ASSERT_TRUE(store_->Publish(Descriptor(alice_, InviteId(2), kT0)));
  ASSERT_TRUE(store_->Publish(Descriptor(alice_, InviteId(3), kT0 - 50)));  // already expired: still stored
  // The clock stands at kT0, so an expiry one second later can still be claimed, while one equal
  // to kT0 cannot.
  EXPECT_TRUE(store_->Claim(InviteId(1), bob_.pub_b64));
  EXPECT_TRUE(store_->Claim(InviteId(2), bob_.pub_b64).error().Is(kErrExpired));
  EXPECT_TRUE(store_->Claim(InviteId(3), bob_.pub_b64).error().Is(kErrExpired));
  // A claimer text that is not a key cannot be signed for; no receipt, no change.
  ASSERT_TRUE(store_->Publish(Descriptor(alice_, InviteId(4), kT0 + 10)));
  EXPECT_FALSE(store_->Claim(InviteId(4), "not-a-key"));
  // The failed attempt above left the invite unclaimed, so a valid claimer still gets it.
  EXPECT_TRUE(store_->Claim(InviteId(4), bob_.pub_b64));
}

TEST_F(InvitesTest, PublishRefusals) {
  const auto good = Descriptor(alice_, InviteId(1), kT0 + 100);
  ASSERT_TRUE(store_->Publish(good));
  EXPECT_TRUE(store_->Publish(good).error().Is(kErrExists));

  // Same id, a valid signature over another expiry.
  const auto resigned = Descriptor(alice_, good.invite_id, kT0 + 500);
  // The id alone decides; a new expiry does not update the stored invite.
  EXPECT_TRUE(store_->Publish(resigned).error().Is(kErrExists));

  auto bad_owner = Descriptor(alice_, InviteId(2), kT0 + 100);
  // Fails when the owner is decoded, before the signature is looked at, hence the longer text.
  bad_owner.owner = "short";
  auto st = store_->Publish(bad_owner);
  EXPECT_TRUE(st.error().Is(kErrInvalidSignature));
  EXPECT_EQ(st.error().Text(), "invites: invalid signature: bad owner pub");

  // Each case breaks one thing in a signed descriptor. The first reuses a stored id and still
  // expects the signature error, which fixes the order of the two checks. The id cases are refused
  // while the id is being decoded or measured, before their outdated signature matters.
  struct Case {
    const char* name;
    InviteDescriptor d;
  } cases[] = {
      {"existing id, bad signature", [&] { auto d = good; d.expiry += 1; return d; }()},
      {"signed over another expiry", [&] { auto d = Descriptor(alice_, InviteId(3), kT0); d.expiry += 1; return d; }()},
      {"signed by another key", [&] { auto d = Descriptor(bob_, InviteId(4), kT0); d.owner = alice_.pub_b64; return d; }()},
      {"no signature", [&] { auto d = Descriptor(alice_, InviteId(5), kT0); d.sig.reset(); return d; }()},
      {"15-byte id", [&] { auto d = good; d.invite_id = Base64UrlEncode(Bytes(15, 7)); return d; }()},
      {"id not base64url", [&] { auto d = good; d.invite_id = "AAAAAAAAAAAAAAAAAAAA=="; return d; }()},
      {"empty id", [&] { auto d = good; d.invite_id.clear(); return d; }()},
  };
  for (const auto& c : cases) {
    auto s = store_->Publish(c.d);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Is(kErrInvalidSignature)) << c.name;
  }
  // None of the refused descriptors left a trace in either bucket.
  EXPECT_EQ(Keys(kInvitesBucket), std::vector<std::string>{good.invite_id});
  EXPECT_EQ(Keys(kByOwnerBucket), std::vector<std::string>{alice_.pub_b64 + "/" + good.invite_id});
}

TEST_F(InvitesTest, CancelByOwnerOnlyRemovesBothKeys) {
  ASSERT_TRUE(store_->Publish(Descriptor(alice_, InviteId(1), kT0 + 100)));
  ASSERT_TRUE(store_->Publish(Descriptor(alice_, InviteId(2), kT0 + 100)));
  ASSERT_TRUE(store_->Claim(InviteId(2), bob_.pub_b64));

  EXPECT_TRUE(store_->Cancel(InviteId(1), bob_.pub_b64).error().Is(kErrNotOwner));
  EXPECT_TRUE(store_->Cancel(InviteId(7), alice_.pub_b64).error().Is(kErrNotFound));
  ASSERT_TRUE(store_->Cancel(InviteId(1), alice_.pub_b64));
  ASSERT_TRUE(store_->Cancel(InviteId(2), alice_.pub_b64));  // claimed: cancelled the same way
  EXPECT_TRUE(store_->Cancel(InviteId(1), alice_.pub_b64).error().Is(kErrNotFound));
  EXPECT_TRUE(Keys(kInvitesBucket).empty());
  EXPECT_TRUE(Keys(kByOwnerBucket).empty());

  // The value does not decode, so Cancel fails before it can compare owners, and the error differs
  // from that of a missing invite.
  PutRaw(kInvitesBucket, "junk", "{");
  auto st = store_->Cancel("junk", alice_.pub_b64);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(kErrNotFound));
}

TEST_F(InvitesTest, JanitorRemovesExpiredAndWeekOldClaims) {
  ASSERT_TRUE(store_->Publish(Descriptor(alice_, InviteId(1), kT0 + 10)));    // claimed at kT0
  ASSERT_TRUE(store_->Publish(Descriptor(alice_, InviteId(2), kT0 + 3600)));  // unclaimed
  ASSERT_TRUE(store_->Publish(Descriptor(bob_, InviteId(3), kT0 + 7200)));    // unclaimed, later
  ASSERT_TRUE(store_->Claim(InviteId(1), bob_.pub_b64));
  PutRaw(kInvitesBucket, "junk", "not json");

  AdvanceTo(kT0 + 3599);
  ASSERT_TRUE(store_->Janitor());
  // Three invites plus the junk entry: invite 2 expires one second from now.
  EXPECT_EQ(Keys(kInvitesBucket).size(), 4u);

  AdvanceTo(kT0 + 3600);  // invite 2 is due at its expiry; claimed 1 stays past its expiry
  ASSERT_TRUE(store_->Janitor());
  // In key order: the ids encode to text starting "AQ" and "Aw", and both sort before "junk".
  EXPECT_EQ(Keys(kInvitesBucket), (std::vector<std::string>{InviteId(1), InviteId(3), "junk"}));

  AdvanceTo(kT0 + kClaimRetentionSeconds - 1);
  ASSERT_TRUE(store_->Janitor());
  // One second short of the retention, alice's receipt is still there. Invite 3 expired at kT0 +
  // 7200 and goes in this run.
  EXPECT_EQ(store_->Pending(alice_.pub_b64)->size(), 1u);

  AdvanceTo(kT0 + kClaimRetentionSeconds);
  ASSERT_TRUE(store_->Janitor());
  // Exactly seven days after the claim invite 1 goes too, while the undecodable entry outlasts
  // every run.
  EXPECT_EQ(Keys(kInvitesBucket), std::vector<std::string>{"junk"});
  EXPECT_TRUE(Keys(kByOwnerBucket).empty());
}

TEST(InvitesOpen, Errors) {
  TestKey node(9);
  ManualClock clock;
  // A 32-byte key is refused for its size before the path is used.
  EXPECT_FALSE(Store::Open("/tmp/unused-invites.db", Bytes(32, 1), clock));
  auto s = Store::Open("/nonexistent-dir/invites.db", node.secret, clock);
  ASSERT_FALSE(s);
  // rfind with start position 0 is a prefix test; the cause after the prefix is left open.
  EXPECT_EQ(s.error().Text().rfind("open invites db: ", 0), 0u) << s.error().Text();
}

}  // namespace
}  // namespace kestrune::invites
