// The user directory across three real nodes: B and C start with A as their
// bootstrap peer; users register at A and are found from everywhere.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/protocol/records.h"
#include "lib/json/codec.h"
#include "tests/support/client_records.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using protocol::LookupResult;
using protocol::UserRecord;

// Each record costs a proof of work: solved once, in parallel.
struct Users {
  Identity alice = Identity::Generate();
  Identity bob = Identity::Generate();
  // The digit is the record's timestamp: 9 may replace 5. bob_as_alice claims alice's name at 7,
  // newer than 5, so its refusal can only come from the name being held, not from its age.
  UserRecord alice5, alice9, bob_as_alice, bobby;
  // alice and bob are declared above the records, so both keys exist before the tasks read them
  // through the captured this. Each get() blocks until its record is ready, so no task outlives
  // the constructor.
  Users() {
    auto a5 = std::async(std::launch::async, [&] { return MakeUserRecord("alice", alice, 5); });
    auto a9 = std::async(std::launch::async, [&] { return MakeUserRecord("alice", alice, 9); });
    auto ba = std::async(std::launch::async, [&] { return MakeUserRecord("alice", bob, 7); });
    auto bb = std::async(std::launch::async, [&] { return MakeUserRecord("bobby", bob, 1); });
    alice5 = a5.get();
    alice9 = a9.get();
    bob_as_alice = ba.get();
    bobby = bb.get();
  }
};

class Directory : public ThreeNodes {
 protected:
  // The reply type is normally the request type plus "_result", as in lookup_by_pubkey_result, but
  // lookup_user is answered with lookup_result. ADD_FAILURE records a problem without stopping the
  // test, so callers must assert on the returned optional before using it.
  static std::optional<LookupResult> Lookup(WsClient& c, const std::string& type, const std::string& payload) {
    auto reply = Request(c, type, payload);
    if (reply.type != type + "_result" && !(type == "lookup_user" && reply.type == "lookup_result")) {
      ADD_FAILURE() << type << " answered " << reply.type << " " << reply.payload;
      return std::nullopt;
    }
    auto r = json::Decode<LookupResult>(reply.payload);
    if (!r) ADD_FAILURE() << reply.payload;
    return r ? std::optional<LookupResult>(*r) : std::nullopt;
  }

  // Built on the first call and kept for the whole process, so later callers don't pay for the
  // proofs of work again. The reference is shared: copy a record before altering it.
  static Users& U() {
    static Users u;
    return u;
  }
};

TEST_F(Directory, RegisteredAtOneNodeFoundEverywhereAndAfterARestart) {
  Users& u = U();
  auto alice = a_.Connect(u.alice);
  auto reg = Request(*alice, "register_user", json::Encode(u.alice5));
  ASSERT_EQ(reg.type, "ack") << reg.payload;

  auto watcher = Identity::Generate();
  // alice registered at A only. The lookups are not retried, so her record must be findable from B
  // and C as soon as A has acknowledged it.
  for (TestNode* n : {b_.get(), c_.get()}) {
    auto client = n->Connect(watcher);
    auto by_name = Lookup(*client, "lookup_user", R"({"username":"alice"})");
    ASSERT_TRUE(by_name);
    ASSERT_TRUE(by_name->found);
    // Both optionals are checked here because the next lines dereference them.
    ASSERT_TRUE(by_name->record && by_name->record->home_nodes);
    EXPECT_EQ(*by_name->record->home_nodes, std::vector<std::string>{a_.PeerAddr()});
    EXPECT_EQ(by_name->record->pubkey, u.alice.key);
    auto by_key = Lookup(*client, "lookup_by_pubkey", R"({"pub_key":")" + u.alice.key + R"("})");
    ASSERT_TRUE(by_key);
    EXPECT_TRUE(by_key->found);
    auto nobody = Lookup(*client, "lookup_user", R"({"username":"nobody"})");
    ASSERT_TRUE(nobody);
    EXPECT_FALSE(nobody->found);
    // A malformed name is refused with a reason, while a well-formed name that nobody holds gets a
    // normal result with found set to false.
    EXPECT_EQ(Request(*client, "lookup_user", R"({"username":"No"})").Reason(), "invalid_username");
    EXPECT_EQ(Request(*client, "lookup_by_pubkey", R"({"pub_key":""})").Reason(), "invalid_payload");
  }

  // Refusals, in the order the checks run.
  auto bob = a_.Connect(u.bob);
  UserRecord bad_name = u.bobby;
  bad_name.username = "Bobby!";
  // Only the nonce changes after signing, and the expected answer is invalid_signature: the
  // signature covers the nonce, and it is judged before the altered proof of work gets an answer
  // of its own.
  UserRecord bad_sig = u.bobby;
  bad_sig.pow_nonce = "AAAA";
  struct Case {
    const char* what;
    WsClient* session;
    std::string payload;
    std::string reason;
  } cases[] = {
      {"not a record", bob.get(), R"("x")", "invalid_payload"},
      {"bad name (checked before the signature)", bob.get(), json::Encode(bad_name), "invalid_username"},
      {"bad signature", bob.get(), json::Encode(bad_sig), "invalid_signature"},
      {"someone else's key", alice.get(), json::Encode(u.bobby), "pubkey_mismatch"},
      {"name held by another key", bob.get(), json::Encode(u.bob_as_alice), "taken"},
      {"same key, same ts", alice.get(), json::Encode(u.alice5), "stale_timestamp"},
  };
  // The cases rely on alice5 being stored already: the name is held for "taken", and timestamp 5
  // is not newer than 5 for "stale_timestamp". bobby is a sound record, refused only because
  // alice's session sends it.
  for (const auto& c : cases) {
    EXPECT_EQ(Request(*c.session, "register_user", c.payload).Reason(), c.reason) << c.what;
  }
  // Timestamp 9 is above the stored 5, so the same key may update its own record.
  EXPECT_EQ(Request(*alice, "register_user", json::Encode(u.alice9)).type, "ack");

  // A restarts (kill -9): the durable copy puts alice back.
  a_.Kill();
  a_.Start();
  // The kill ended the earlier connections to A, so the lookup needs a new one.
  auto again = a_.Connect(watcher);
  auto found = Lookup(*again, "lookup_user", R"({"username":"alice"})");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->found);
}

}  // namespace
}  // namespace kestrune::testing
