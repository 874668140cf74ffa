/*
 * Runs the send check on real keys, signatures and hashes, with a settable clock and a fake
 * revocation store. Helpers build an envelope and a correctly signed authorization, a test spoils
 * one thing in it, and Run turns the outcome into a word that case tables compare with the
 * expected one. The token cache and clock belong to the fixture, so a fresh set serves each test,
 * but the cases inside one test share them. A case that is accepted can therefore leave a replay
 * mark for the next, which is why table order and distinct token ids matter.
 */
#include "internal/wsapi/validate_send_message.h"

#include <sodium.h>

#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "internal/crypto/canonical.h"
#include "internal/crypto/digest.h"
#include "internal/crypto/test_keys.h"

namespace kestrune::wsapi {
namespace {

using crypto::testing::TestKey;
using protocol::AcceptReceipt;
using protocol::ClaimReceipt;
using protocol::PowToken;
using protocol::QrInviteToken;
using protocol::SendMessage;

// The fixture never sets its clock, so the time-window cases rely on a new ManualClock standing at
// exactly this second. With another start, the cases at 3600 and 3601 seconds would no longer sit
// on the two sides of the limit.
constexpr int64_t kT0 = 1700000000;

// Answers from a set that tests edit between runs, so a revocation takes effect on the very next
// message.
class FakeRevocations : public revocations::Lookup {
 public:
  Result<bool> IsRevoked(std::string_view revoker, std::string_view sender) override {
    // The failure is tested before the set, so a failing store gives an error even for a pair that
    // is listed as revoked.
    if (fail) return Error::Msg("database not open");
    // Entries are "<revoker>/<sender>", the receiver's key text first; a test that inserts a pair
    // must use the same order or it will not be found.
    return revoked.count(std::string(revoker) + "/" + std::string(sender)) > 0;
  }
  std::set<std::string> revoked;
  bool fail = false;
};

// Repeats the hash the validator computes, so that a test knows a token's exact work beforehand.
// The nonce must be present, since it is dereferenced unchecked, and both names must be key texts
// for PowInput to accept them.
int PowBits(const PowToken& t) {
  const Bytes input = crypto::PowInput(t.from, t.to, t.ts, *t.nonce);
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, input.data(), input.size());
  return crypto::LeadingZeroBits(digest);
}

// Tries nonces 0, 1, 2, ... (little-endian counter) until `accept` likes the
// token's work.
template <class Accept>
PowToken Mine(const std::string& from, const std::string& to, int64_t ts, Accept accept) {
  // The nonce is 16 bytes because the validator refuses other lengths. The counter fills the first
  // 8 and the rest stay zero.
  PowToken t{from, to, ts, Bytes(16, 0)};
  // There is no upper limit: an `accept` that can never be satisfied makes the test hang. Each
  // further required bit doubles the expected number of hashes.
  for (uint64_t n = 0;; ++n) {
    // Lowest byte first: n = 258 gives the bytes 2, 1, 0, and so on.
    for (int i = 0; i < 8; ++i) (*t.nonce)[i] = static_cast<uint8_t>(n >> (8 * i));
    // The token is passed along with its bits so that a caller can keep a copy of one it passes
    // over, as the search for a 17-bit token does.
    if (accept(std::as_const(t), PowBits(t))) return t;
  }
}

// Holds one node's validator state and the people who send through it. Tests change `deps_`,
// `clock_` and `revocations_` directly between runs; `verified_receipts` stays null unless a test
// sets it, so receipts are normally verified each time.
class ValidateTest : public ::testing::Test {
 protected:
  ValidateTest() {
    // Claims signed by `node_` are thereby the ones the validator accepts; a claim signed by
    // another key fails as "claim_invalid".
    std::copy(node_.pub.begin(), node_.pub.end(), deps_.node_pub.begin());
    deps_.token_cache = &cache_;
    deps_.revocations = &revocations_;
    deps_.clock = &clock_;
  }

  // Carries no authorization yet, so as it stands it is refused with "missing_authorization"; the
  // callers add what they test.
  SendMessage Msg(const TestKey& from, const TestKey& to, std::string id = "m1") {
    SendMessage m;
    m.envelope.id = std::move(id);
    m.envelope.from = from.pub_b64;
    m.envelope.to = to.pub_b64;
    m.envelope.payload = Bytes{1, 2, 3};
    m.envelope.ts = kT0;
    return m;
  }
  AcceptReceipt Receipt(const TestKey& receiver, const TestKey& sender, int64_t issued_at = kT0) {
    // The signed input holds only the sender and the time. The receiver is bound by whose key
    // signs, which is why a receipt signed by someone else must fail.
    return {receiver.pub_b64, sender.pub_b64, issued_at, receiver.Sign(crypto::AcceptInput(sender.pub_b64, issued_at))};
  }
  // The signer is a parameter apart from the owner, so that a test can have the wrong key sign.
  // The default invite id is the same on each call, and the replay mark is made of invite id and
  // claimer, so two accepted claims by one claimer need different ids.
  ClaimReceipt Claim(const TestKey& signer, const TestKey& owner, const TestKey& claimer, int64_t claimed_at,
                     std::string invite_id = Base64UrlEncode(Bytes(16, 7))) {
    ClaimReceipt c{invite_id, owner.pub_b64, claimer.pub_b64, claimed_at, {}};
    c.node_sig = signer.Sign(crypto::ClaimInput(c.invite_id, c.owner, c.claimer, c.claimed_at));
    return c;
  }
  // The owner signs the token itself. Tests that change a field afterwards leave the old signature
  // in place, which is how the forged cases are made.
  QrInviteToken Qr(const TestKey& owner, int64_t expiry, std::string tid = Base64UrlEncode(Bytes(8, 3))) {
    QrInviteToken q{owner.pub_b64, tid, expiry, {}};
    q.sig = owner.Sign(crypto::QrInput(q.owner, q.tid, q.expiry));
    return q;
  }
  // The reason text, or "ok:request" / "ok:contact".
  std::string Run(const SendMessage& m, const TestKey& session) {
    // This calls the copying overload, so `m` stays whole and the same message can be run again to
    // test replay.
    auto v = ValidateSendMessage(deps_, session.pub_b64, m);
    if (!v) return v.error().Text();
    // Envelopes are compared by their JSON: on success the verdict must carry the message's
    // envelope unchanged.
    EXPECT_EQ(json::Encode(v->envelope), json::Encode(m.envelope));
    return v->is_request ? "ok:request" : "ok:contact";
  }
  // Alice is the session unless a test says otherwise, so an envelope from anyone else is refused
  // here as "from_mismatch".
  std::string Run(const SendMessage& m) { return Run(m, alice_); }

  TestKey node_{9}, alice_{1}, bob_{2}, carol_{3};
  ManualClock clock_;
  // Must be declared after `clock_`, which it reads for expiry; members are built in declaration
  // order. The capacity of 1000 is far above the marks any test here makes, so no mark is lost to
  // eviction.
  UsedTokenCache cache_{1000, clock_};
  FakeRevocations revocations_;
  ValidatorDeps deps_;
};

TEST_F(ValidateTest, EnvelopeAndAuthorizationCount) {
  auto with_receipt = [&](SendMessage m) {
    m.accept_receipt = Receipt(bob_, alice_);
    return m;
  };
  deps_.required_pow_bits = 1;  // cheap work, valid on its own
  auto both = with_receipt(Msg(alice_, bob_));
  // The work is valid on its own, as is the receipt, so the refusal can only come from there being
  // two of them.
  both.pow = Mine(alice_.pub_b64, bob_.pub_b64, kT0, [](const PowToken&, int bits) { return bits >= 1; });

  // The first case has two faults, a foreign sender and a message to oneself, and so fixes which
  // is reported: the session key is compared first.
  struct Case {
    const char* name;
    SendMessage msg;
    std::string want;
  } cases[] = {
      {"foreign sender, addressed to itself", with_receipt(Msg(bob_, bob_)), "from_mismatch"},
      {"foreign sender", with_receipt(Msg(carol_, bob_)), "from_mismatch"},
      {"self message", with_receipt(Msg(alice_, alice_)), "self_message"},
      {"no authorization", Msg(alice_, bob_), "missing_authorization"},
      {"two valid authorizations", both, "multiple_authorizations"},
      {"one valid authorization", with_receipt(Msg(alice_, bob_)), "ok:contact"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.msg), c.want) << c.name;
}

// What no node could carry on to another (a deliver frame over 16 MiB) or
// keep in a mailbox (an id too long for its key) is refused before any
// token is used up.
TEST_F(ValidateTest, EnvelopesNoNodeCouldCarryAreTooLarge) {
  deps_.required_pow_bits = 1;
  // One token serves all the cases below. If a "too_large" refusal marked it, the later "the
  // longest id" case would get "pow_replay" instead of "ok:request".
  const PowToken work = Mine(alice_.pub_b64, bob_.pub_b64, kT0, [](const PowToken&, int bits) { return bits >= 1; });
  auto with_work = [&](SendMessage m) {
    m.pow = work;
    return m;
  };
  constexpr size_t kAround = std::string_view(R"({"envelope":,"is_request":false,"live_only":true})").size();
  // Padded through `kind` so that the frame that would carry it is exactly
  // the largest a node reads.
  auto framed = [&](size_t frame_size) {
    SendMessage m = Msg(alice_, bob_);
    // A multiple of 3 bytes, so its base64 has no padding and is exactly 15 MiB long. That leaves
    // a little under 1 MiB of the 16 MiB frame to be filled through `kind`.
    m.envelope.payload = Bytes((15 << 20) / 4 * 3, 0xab);
    // One character is set before measuring, so that the member's name and quotes are already
    // counted in `base`.
    m.envelope.kind = "k";
    const size_t base = json::Encode(m.envelope).size() + kAround;
    // The 1 stands for the "k" that `base` already includes. As "k" needs no escape in JSON, each
    // further one adds exactly one byte: a `base` 100 bytes short of the target gives 101
    // characters.
    m.envelope.kind = std::string(1 + frame_size - base, 'k');
    EXPECT_EQ(json::Encode(m.envelope).size() + kAround, frame_size);
    return m;
  };
  // The ids of 444 and 445 characters lie on the two sides of kMaxEnvelopeId, the mailbox key
  // limit less 67 characters for recipient, class, time and separators. The third case shows that
  // authorizations are counted before size is measured.
  struct Case {
    const char* name;
    SendMessage msg;
    std::string want;
  } cases[] = {
      {"a frame one byte over", with_work(framed(kMaxDeliverFrame + 1)), "too_large"},
      {"an id one byte too long", with_work(Msg(alice_, bob_, std::string(445, 'i'))), "too_large"},
      {"without authorization, that comes first", framed(kMaxDeliverFrame + 1), "missing_authorization"},
      {"the longest id", with_work(Msg(alice_, bob_, std::string(444, 'i'))), "ok:request"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.msg), c.want) << c.name;

  // A frame of exactly the limit passes. EncodedBound counts `kind` at six bytes a character and
  // so exceeds the limit here, which forces the exact measurement by encoding.
  auto largest = framed(kMaxDeliverFrame);
  largest.accept_receipt = Receipt(bob_, alice_);
  EXPECT_EQ(Run(largest), "ok:contact");
}

// Another node's envelope: what can be checked without its sender's
// session and authorization.
TEST_F(ValidateTest, RelayedEnvelopes) {
  // Takes plain texts rather than TestKeys, so that malformed keys can be put in either place.
  auto env = [&](const std::string& from, const std::string& to, std::string kind = "") {
    protocol::Envelope e = Msg(alice_, bob_).envelope;
    e.from = from;
    e.to = to;
    e.kind = std::move(kind);
    return e;
  };
  const std::string a = alice_.pub_b64, b = bob_.pub_b64;
  // The same notice kind appears with `is_request` true and false: a notice to oneself passes only
  // when it is not a request. The padded key is refused although only a "=" was added, since a key
  // has one spelling.
  struct Case {
    const char* name;
    protocol::Envelope env;
    bool is_request;
    std::string want;
  } cases[] = {
      {"a message", env(a, b), false, "ok"},
      {"a request", env(a, b), true, "ok"},
      {"sender no key", env("alice", b), false, "from_invalid"},
      {"sender padded", env(a + "=", b), false, "from_invalid"},
      {"recipient no key", env(a, "bob"), true, "to_invalid"},
      {"to itself", env(a, a), false, "self_message"},
      {"to itself, calling itself a notice", env(a, a, "channel_post_notify"), true, "self_message"},
      {"a delivery notice to its own sender", env(a, a, "delivered_notify"), false, "ok"},
      {"a post notice to its author", env(a, a, "channel_post_notify"), false, "ok"},
      {"an id too long", [&] {
         auto e = env(a, b);
         e.id = std::string(445, 'i');
         return e;
       }(),
       false, "too_large"},
  };
  for (const auto& c : cases) {
    // No `deps_` is passed: the relayed check needs no clock, cache or keys of the node, so its
    // cases cannot affect each other.
    Status st = CheckRelayedEnvelope(c.env, c.is_request);
    EXPECT_EQ(st ? "ok" : st.error().Text(), c.want) << c.name;
  }
}

TEST_F(ValidateTest, RealProofOfWorkAtTheDefaultDifficulty) {
  // One search finds a token with at least 18 leading zero bits (about 2^18
  // hashes on average) and, on the way, one with exactly 17.
  std::optional<PowToken> seventeen;
  const PowToken work = Mine(alice_.pub_b64, bob_.pub_b64, kT0, [&](const PowToken& t, int bits) {
    // Only the first 17-bit token is kept. The search goes on until it has both, even if one of 18
    // bits or more turns up earlier.
    if (bits == 17 && !seventeen) seventeen = t;
    return bits >= 18 && seventeen.has_value();
  });
  // The work may exceed 18 bits, so the actual number is taken; one more than that is then sure to
  // refuse the token.
  const int bits = PowBits(work);
  ASSERT_GE(bits, 18);

  auto m = Msg(alice_, bob_);
  m.pow = *seventeen;
  EXPECT_EQ(Run(m), "pow_insufficient");
  m.pow = work;
  deps_.required_pow_bits = bits + 1;
  EXPECT_EQ(Run(m), "pow_insufficient");  // a refusal leaves no mark...
  deps_.required_pow_bits = 0;            // ...so the default of 18 accepts it now
  EXPECT_EQ(Run(m), "ok:request");

  auto again = Msg(alice_, bob_, "m2");  // another envelope, the same token
  again.pow = work;
  EXPECT_EQ(Run(again), "pow_replay");
  // The mark was set at kT0 for 3600 seconds, so at +3599 it still holds.
  clock_.Advance(std::chrono::seconds(3599));
  EXPECT_EQ(Run(again), "pow_replay");
  clock_.Advance(std::chrono::seconds(1));  // mark expired; ts is exactly 3600 behind
  // At +3600 the token's time equals now - 3600, which is still inside the window, and the mark
  // has just ended. This run marks the token anew.
  EXPECT_EQ(Run(again), "ok:request");
  clock_.Advance(std::chrono::seconds(1));
  auto stale = Msg(alice_, bob_, "m4");
  stale.pow = work;
  // At +3601 the window is checked before the cache, so the answer is "pow_stale" although the new
  // mark is still live.
  EXPECT_EQ(Run(stale), "pow_stale");

  // The 17-bit token passes when the node asks for 17 bits: it was never marked.
  clock_.Set(Clock::TimePoint(std::chrono::seconds(kT0)));
  // The clock had to go back to kT0 first, or this token, mined for that time, would be stale.
  deps_.required_pow_bits = 17;
  m.pow = *seventeen;
  EXPECT_EQ(Run(m), "ok:request");
}

TEST_F(ValidateTest, ProofOfWorkBindingAndTimeWindow) {
  // Two bits take about four hashes per token, so each case can mine its own.
  deps_.required_pow_bits = 2;
  auto mine = [&](const std::string& to, int64_t ts) {
    return Mine(alice_.pub_b64, to, ts, [](const PowToken&, int bits) { return bits >= 2; });
  };
  // A non-empty `to` also replaces the envelope's recipient, so that token and envelope agree and
  // the refusal comes from the text not being a key rather than from a mismatch.
  auto with = [&](PowToken t, std::string to = {}) {
    auto m = Msg(alice_, bob_);
    if (!to.empty()) m.envelope.to = to;
    m.pow = std::move(t);
    return m;
  };
  auto nonce15 = mine(bob_.pub_b64, kT0);
  nonce15.nonce->pop_back();
  auto no_nonce = mine(bob_.pub_b64, kT0);
  no_nonce.nonce.reset();
  // A recipient text that is not a key: PowInput could not be built from it.
  PowToken bad_to{alice_.pub_b64, "not-a-key", kT0, Bytes(16, 0)};

  // Tokens with an all-zero nonce were not mined; they are refused before their work is looked at.
  // The one with time 0 is stale as well and shows that binding is reported first. The two
  // accepted tokens differ in time, hence in cache key. The INT64 extremes are compared with now
  // plus or minus the window, so nothing overflows.
  struct Case {
    const char* name;
    SendMessage msg;
    std::string want;
  } cases[] = {
      {"token for another recipient", with(mine(carol_.pub_b64, kT0)), "pow_binding"},
      {"token from another sender", with(PowToken{carol_.pub_b64, bob_.pub_b64, kT0, Bytes(16, 0)}), "pow_binding"},
      {"15-byte nonce", with(nonce15), "pow_binding"},
      {"no nonce", with(no_nonce), "pow_binding"},
      {"recipient not a key", with(bad_to, "not-a-key"), "pow_binding"},
      {"stale recipient not a key", with(PowToken{alice_.pub_b64, "x", 0, Bytes(16, 0)}, "x"), "pow_binding"},
      {"3600 s behind", with(mine(bob_.pub_b64, kT0 - 3600)), "ok:request"},
      {"3600 s ahead", with(mine(bob_.pub_b64, kT0 + 3600)), "ok:request"},
      {"3601 s behind", with(mine(bob_.pub_b64, kT0 - 3601)), "pow_stale"},
      {"3601 s ahead", with(mine(bob_.pub_b64, kT0 + 3601)), "pow_stale"},
      {"far past", with(PowToken{alice_.pub_b64, bob_.pub_b64, INT64_MIN, Bytes(16, 0)}), "pow_stale"},
      {"far future", with(PowToken{alice_.pub_b64, bob_.pub_b64, INT64_MAX, Bytes(16, 0)}), "pow_stale"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.msg), c.want) << c.name;
}

TEST_F(ValidateTest, AcceptReceipts) {
  auto with = [&](AcceptReceipt r, const TestKey& to) {
    auto m = Msg(alice_, to);
    m.accept_receipt = std::move(r);
    return m;
  };
  auto forged = Receipt(bob_, alice_);
  // Still names the right people, but the signature covers the old time.
  forged.issued_at += 1;
  auto unsigned_receipt = Receipt(bob_, alice_);
  unsigned_receipt.sig.reset();
  auto bad_receiver = with(Receipt(bob_, alice_), bob_);
  // Both places get the same text, so the binding check passes and decoding the key is what fails:
  // "AAAA" is only 3 bytes.
  bad_receiver.envelope.to = bad_receiver.accept_receipt->receiver = "AAAA";

  struct Case {
    const char* name;
    SendMessage msg;
    std::string want;
  } cases[] = {
      {"receiver is not the recipient", with(Receipt(carol_, alice_), bob_), "receipt_binding"},
      {"sender is not the envelope sender", with(Receipt(bob_, carol_), bob_), "receipt_binding"},
      {"receiver key malformed", bad_receiver, "receipt_invalid"},
      {"signature over other input", with(forged, bob_), "receipt_invalid"},
      {"signature by another key", with(AcceptReceipt{bob_.pub_b64, alice_.pub_b64, kT0, carol_.Sign("x")}, bob_),
       "receipt_invalid"},
      {"no signature", with(unsigned_receipt, bob_), "receipt_invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.msg), c.want) << c.name;

  // Valid: no time limit, never marked, usable until revoked.
  const auto good = with(Receipt(bob_, alice_, 5), bob_);
  // A year passes on a receipt that was issued at second 5 in any case; neither age matters.
  clock_.Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(Run(good), "ok:contact");
  EXPECT_EQ(Run(good), "ok:contact");
  revocations_.revoked.insert(bob_.pub_b64 + "/" + alice_.pub_b64);
  EXPECT_EQ(Run(good), "receipt_revoked");
  revocations_.fail = true;
  // Called directly because Run keeps only the text, while the error's identity is checked here
  // too.
  auto v = ValidateSendMessage(deps_, alice_.pub_b64, good);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "revocations: database not open");
  EXPECT_TRUE(v.error().Is(kErrRevocations));
}

// With the cache of verified receipts, a receipt is verified once; what is
// not the very receipt verified before is verified again, and revocation is
// looked up on every message.
TEST_F(ValidateTest, AcceptReceiptsWithVerifiedCache) {
  // Declared in the test, so it goes before the fixture that points to it; nothing may validate
  // through `deps_` after this body ends.
  VerifiedReceipts verified(16);
  deps_.verified_receipts = &verified;
  auto with = [&](AcceptReceipt r) {
    auto m = Msg(alice_, bob_);
    m.accept_receipt = std::move(r);
    return m;
  };
  const auto good = with(Receipt(bob_, alice_, 5));
  EXPECT_EQ(Run(good), "ok:contact");
  EXPECT_EQ(verified.Size(), 1u);

  auto other_sig = good;
  // A correct signature over the same input, but by Carol. The cache lookup includes the
  // signature, so it misses, and verifying against Bob's key then fails.
  other_sig.accept_receipt->sig = carol_.Sign(crypto::AcceptInput(alice_.pub_b64, 5));
  auto other_time = good;
  other_time.accept_receipt->issued_at = 6;
  struct Case {
    const char* name;
    SendMessage msg;
    std::string want;
  } cases[] = {
      {"same receipt again", good, "ok:contact"},
      {"same fields, another signature", other_sig, "receipt_invalid"},
      {"signature of the cached receipt over another time", other_time, "receipt_invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.msg), c.want) << c.name;
  EXPECT_EQ(verified.Size(), 1u) << "only verified receipts are remembered";

  revocations_.revoked.insert(bob_.pub_b64 + "/" + alice_.pub_b64);
  // The receipt is still in the cache here: a hit skips only the signature check, not the
  // revocation lookup.
  EXPECT_EQ(Run(good), "receipt_revoked");
  revocations_.revoked.clear();
  // Lifting the revocation makes the same receipt usable again, since the refusal left nothing
  // behind.
  EXPECT_EQ(Run(good), "ok:contact");
}

TEST(VerifiedReceipts, ForgetsTheOldestPastCapacity) {
  VerifiedReceipts v(2);
  const Bytes sig(64, 1);
  v.Add("r", "s1", 1, sig);
  v.Add("r", "s2", 1, sig);
  v.Add("r", "s2", 1, sig);  // already there: nothing evicted
  // This lookup does not refresh the entry: "s1" is still the one dropped when "s3" comes in next.
  EXPECT_TRUE(v.Contains("r", "s1", 1, sig));
  v.Add("r", "s3", 1, sig);
  EXPECT_EQ(v.Size(), 2u);
  EXPECT_FALSE(v.Contains("r", "s1", 1, sig));
  EXPECT_TRUE(v.Contains("r", "s2", 1, sig));
  EXPECT_TRUE(v.Contains("r", "s3", 1, sig));
  // Fields are kept apart: moving a character from one to the next is
  // another receipt.
  v.Add("ab", "c", 1, sig);
  // Both pairs join to "abc", so a key made by simple concatenation would wrongly match.
  EXPECT_FALSE(v.Contains("a", "bc", 1, sig));
  EXPECT_FALSE(v.Contains("ab", "c", 2, sig));
}

TEST_F(ValidateTest, InviteClaims) {
  auto with = [&](ClaimReceipt c, const TestKey& to) {
    auto m = Msg(alice_, to);
    m.invite_claim = std::move(c);
    return m;
  };
  // The cases accepted here use invite ids of their own, because the default id must stay unmarked
  // for the run after the table. The INT64_MIN claim does use the default id and is correctly
  // signed; being refused as stale, it leaves no mark.
  struct Case {
    const char* name;
    SendMessage msg;
    std::string want;
  } cases[] = {
      {"owner is not the recipient", with(Claim(node_, carol_, alice_, kT0), bob_), "claim_binding"},
      {"claimer is not the sender", with(Claim(node_, bob_, carol_, kT0), bob_), "claim_binding"},
      {"signed by another node", with(Claim(carol_, bob_, alice_, kT0), bob_), "claim_invalid"},
      {"invite id not 16 bytes",
       [&] {
         auto c = Claim(node_, bob_, alice_, kT0);
         c.invite_id = Base64UrlEncode(Bytes(15, 7));
         return with(c, bob_);
       }(),
       "claim_invalid"},
      {"owner not a key",
       [&] {
         auto m = with(Claim(node_, bob_, alice_, kT0), bob_);
         m.envelope.to = m.invite_claim->owner = "AAAA";
         return m;
       }(),
       "claim_invalid"},
      {"no signature",
       [&] {
         auto c = Claim(node_, bob_, alice_, kT0);
         c.node_sig.reset();
         return with(c, bob_);
       }(),
       "claim_invalid"},
      {"claimed 172801 s ago", with(Claim(node_, bob_, alice_, kT0 - 172801), bob_), "claim_stale"},
      {"claimed 172800 s ago", with(Claim(node_, bob_, alice_, kT0 - 172800, Base64UrlEncode(Bytes(16, 1))), bob_),
       "ok:request"},
      {"claimed in the future", with(Claim(node_, bob_, alice_, kT0 + 999, Base64UrlEncode(Bytes(16, 2))), bob_),
       "ok:request"},
      {"claimed long before time began", with(Claim(node_, bob_, alice_, INT64_MIN), bob_), "claim_stale"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.msg), c.want) << c.name;

  const auto good = with(Claim(node_, bob_, alice_, kT0), bob_);
  EXPECT_EQ(Run(good), "ok:request");
  // One second short of 48 hours the claim is not yet stale and its mark is still live, so the
  // answer is about reuse and not about age.
  clock_.Advance(std::chrono::seconds(172799));
  EXPECT_EQ(Run(good), "claim_already_consumed");
}

TEST_F(ValidateTest, QrInvites) {
  auto with = [&](QrInviteToken q, const TestKey& from, const TestKey& to) {
    auto m = Msg(from, to);
    m.qr_invite = std::move(q);
    return m;
  };
  auto forged = Qr(bob_, kT0 + 60);
  // The altered expiry is still in the future, so only the signature can be at fault.
  forged.expiry += 1;
  struct Case {
    const char* name;
    SendMessage msg;
    std::string want;
  } cases[] = {
      {"owner is not the recipient", with(Qr(carol_, kT0 + 60), alice_, bob_), "qr_binding"},
      {"token id of 9 bytes",
       [&] {
         auto q = Qr(bob_, kT0 + 60);
         q.tid = Base64UrlEncode(Bytes(9, 3));
         return with(q, alice_, bob_);
       }(),
       "qr_invalid"},
      {"token id not base64url",
       [&] {
         auto q = Qr(bob_, kT0 + 60);
         // Eleven characters, the length that 8 bytes take in base64url, so it is refused for its
         // alphabet and not for its length.
         q.tid = "!!!!!!!!!!!";
         return with(q, alice_, bob_);
       }(),
       "qr_invalid"},
      {"owner not a key",
       [&] {
         auto m = with(Qr(bob_, kT0 + 60), alice_, bob_);
         m.envelope.to = m.qr_invite->owner = "AAAA";
         return m;
       }(),
       "qr_invalid"},
      {"signature over other expiry", with(forged, alice_, bob_), "qr_invalid"},
      {"expiry is now", with(Qr(bob_, kT0), alice_, bob_), "qr_expired"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.msg), c.want) << c.name;

  // Once per sender, any number of senders, until the token expires.
  const auto token = Qr(bob_, kT0 + 60);
  // The session must match the sender, hence the explicit second argument. The mark includes the
  // envelope's sender, so Carol's use of the same token is independent of Alice's.
  EXPECT_EQ(Run(with(token, alice_, bob_), alice_), "ok:request");
  EXPECT_EQ(Run(with(token, carol_, bob_), carol_), "ok:request");
  EXPECT_EQ(Run(with(token, alice_, bob_), alice_), "qr_already_consumed");
  clock_.Advance(std::chrono::seconds(60));
  // The mark and the token end at the same second. Expiry is checked before the cache, so the
  // token does not become usable again.
  EXPECT_EQ(Run(with(token, alice_, bob_), alice_), "qr_expired");

  // A token valid to the end of time still marks (the mark saturates).
  const auto forever = Qr(bob_, INT64_MAX, Base64UrlEncode(Bytes(8, 4)));
  // The token id differs from the default one, so the earlier marks do not touch it. The lifetime,
  // INT64_MAX less the current time, fits an int64 but not a time point, and the cache cuts it
  // down.
  EXPECT_EQ(Run(with(forever, alice_, bob_), alice_), "ok:request");
  EXPECT_EQ(Run(with(forever, alice_, bob_), alice_), "qr_already_consumed");
}

// A key or identifier has one spelling. A text with a line break inside or
// non-zero spare bits decodes to the same bytes, but taking it would let one
// token be used once per spelling (or one receipt outlive a revocation), so
// it is refused as malformed, and leaves no mark.
TEST_F(ValidateTest, OtherSpellingsOfKeysAndIdentifiersAreRefused) {
  const auto with_lf = [](const std::string& text) { return text.substr(0, 5) + "\n" + text.substr(5); };
  const auto spare_bits = [](std::string text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // A character's position in the alphabet is its 6-bit value. 32 bytes take 43 characters, or
    // 258 bits, leaving 2 spare bits at the end; 16 and 8 bytes leave 4 and 2. Proper encoding
    // sets them to zero, so setting the lowest changes the text but not the bytes.
    text.back() = alphabet[alphabet.find(text.back()) | 1];
    return text;
  };
  deps_.required_pow_bits = 1;
  const std::string invite = Base64UrlEncode(Bytes(16, 7)), tid = Base64UrlEncode(Bytes(8, 3));
  // Each lambda has a type of its own; wrapping both in the same std::function type lets one loop
  // go over them.
  for (const auto& respell : {std::function<std::string(const std::string&)>(with_lf),
                              std::function<std::string(const std::string&)>(spare_bits)}) {
    const std::string bob_text = respell(bob_.pub_b64);
    ASSERT_NE(bob_text, bob_.pub_b64);
    auto to_bob = [&] {
      auto m = Msg(alice_, bob_);
      m.envelope.to = bob_text;
      return m;
    };
    SendMessage pow = to_bob();
    // Mined for the proper spelling and renamed afterwards, because PowInput refuses a text that
    // is not a key. The work no longer matters: the key check comes before it.
    pow.pow = Mine(alice_.pub_b64, bob_.pub_b64, kT0, [](const PowToken&, int bits) { return bits >= 1; });
    pow.pow->to = bob_text;
    SendMessage receipt = to_bob();
    receipt.accept_receipt = Receipt(bob_, alice_);
    // The signature remains valid, as the signed input does not contain the receiver; only the
    // spelling can cause the refusal.
    receipt.accept_receipt->receiver = bob_text;
    SendMessage claim_owner = to_bob();
    claim_owner.invite_claim = Claim(node_, bob_, alice_, kT0);
    claim_owner.invite_claim->owner = bob_text;
    SendMessage claim_id = Msg(alice_, bob_);
    claim_id.invite_claim = Claim(node_, bob_, alice_, kT0, invite);
    claim_id.invite_claim->invite_id = respell(invite);
    SendMessage qr_owner = to_bob();
    qr_owner.qr_invite = Qr(bob_, kT0 + 60);
    qr_owner.qr_invite->owner = bob_text;
    SendMessage qr_tid = Msg(alice_, bob_);
    qr_tid.qr_invite = Qr(bob_, kT0 + 60, tid);
    qr_tid.qr_invite->tid = respell(tid);
    clock_.Set(Clock::TimePoint(std::chrono::seconds(kT0)));
    struct Case {
      const char* name;
      const SendMessage& msg;
      std::string want;
    } cases[] = {
        {"pow recipient", pow, "pow_binding"},
        {"receipt receiver", receipt, "receipt_invalid"},
        {"claim owner", claim_owner, "claim_invalid"},
        {"claim invite id", claim_id, "claim_invalid"},
        {"qr owner", qr_owner, "qr_invalid"},
        {"qr token id", qr_tid, "qr_invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(Run(c.msg), c.want) << c.name;
  }
  // Nothing was marked: the canonical spellings are accepted, once.
  auto claim = Msg(alice_, bob_);
  // Same invite id and claimer as the respelled claims above, so a mark left under that id would
  // show here as "claim_already_consumed".
  claim.invite_claim = Claim(node_, bob_, alice_, kT0);
  EXPECT_EQ(Run(claim), "ok:request");
  EXPECT_EQ(Run(claim), "claim_already_consumed");
  auto qr = Msg(alice_, bob_);
  qr.qr_invite = Qr(bob_, kT0 + 60);
  EXPECT_EQ(Run(qr), "ok:request");
  EXPECT_EQ(Run(qr), "qr_already_consumed");
}

TEST_F(ValidateTest, MovingOverloadHandsOverTheEnvelope) {
  auto m = Msg(alice_, bob_);
  m.envelope.payload = Bytes(1 << 20, 0xab);
  m.accept_receipt = Receipt(bob_, alice_);
  // Encoded before the call, since the envelope is moved out of `m` on success.
  const std::string want = json::Encode(m.envelope);
  auto v = ValidateSendMessage(deps_, alice_.pub_b64, std::move(m));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->is_request);
  EXPECT_EQ(json::Encode(v->envelope), want);
}

TEST(PowCacheKey, DigestOfTheTokenFields) {
  // The names are not keys, which is fine here: the cache key is built from the texts as they
  // stand. The time is written in decimal with its sign, and the nonce goes in as raw bytes, not
  // encoded.
  PowToken t{"F", "T", -12, Bytes(16, 'n')};
  EXPECT_EQ(PowCacheKey(t), Sha256Sum16("pow|F|T|-12|nnnnnnnnnnnnnnnn"));
}

}  // namespace
}  // namespace kestrune::wsapi
