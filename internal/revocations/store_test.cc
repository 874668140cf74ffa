#include "internal/revocations/store.h"

#include <gtest/gtest.h>

#include "internal/crypto/canonical.h"
#include "internal/crypto/test_keys.h"
#include "lib/base/test_dir.h"

namespace kestrune::revocations {
namespace {

using crypto::testing::TestKey;

class RevocationsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void TearDown() override { store_.reset(); }
  void Reopen() {
    store_.reset();
    auto s = Store::Open(dir_ / "revocations.db");
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
  }
  bool Revoked(const TestKey& revoker, const TestKey& sender) {
    auto r = store_->IsRevoked(revoker.pub_b64, sender.pub_b64);
    EXPECT_TRUE(r) << r.error().Text();
    return r && *r;
  }

  TestKey alice_{1}, bob_{2}, carol_{3};
  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(RevocationsTest, PublishUnblockAndPersistence) {
  const Bytes sig = alice_.Sign(crypto::RevokeInput(bob_.pub_b64));
  ASSERT_TRUE(store_->Publish(alice_.pub_b64, bob_.pub_b64, sig));
  EXPECT_TRUE(Revoked(alice_, bob_));
  EXPECT_FALSE(Revoked(bob_, alice_));
  EXPECT_FALSE(Revoked(alice_, carol_));
  ASSERT_TRUE(store_->Publish(alice_.pub_b64, bob_.pub_b64, sig));  // again: overwrites

  Reopen();
  EXPECT_TRUE(Revoked(alice_, bob_));
  ASSERT_TRUE(store_->Unblock(alice_.pub_b64, bob_.pub_b64));
  EXPECT_FALSE(Revoked(alice_, bob_));
  EXPECT_TRUE(store_->Unblock(alice_.pub_b64, carol_.pub_b64));  // never revoked
  // Texts no key could have are simply not revoked.
  auto huge = store_->IsRevoked(std::string(600, 'x'), "");
  ASSERT_TRUE(huge);
  EXPECT_FALSE(*huge);
  EXPECT_TRUE(store_->Unblock(std::string(600, 'x'), ""));
}

TEST_F(RevocationsTest, InvalidSignatures) {
  const Bytes good = alice_.Sign(crypto::RevokeInput(bob_.pub_b64));
  Bytes short_sig = good;
  short_sig.pop_back();
  struct Case {
    const char* name;
    std::string revoker, sender;
    Bytes sig;
  } cases[] = {
      {"signed over another sender", alice_.pub_b64, bob_.pub_b64, alice_.Sign(crypto::RevokeInput(carol_.pub_b64))},
      {"signed by another key", alice_.pub_b64, bob_.pub_b64, carol_.Sign(crypto::RevokeInput(bob_.pub_b64))},
      {"63-byte signature", alice_.pub_b64, bob_.pub_b64, short_sig},
      {"no signature", alice_.pub_b64, bob_.pub_b64, {}},
      {"revoker not base64url", "!!!", bob_.pub_b64, good},
      {"sender too short", alice_.pub_b64, bob_.pub_b64.substr(0, 40), good},
      {"sender padded", alice_.pub_b64, bob_.pub_b64 + "=", good},
  };
  for (const auto& c : cases) {
    auto st = store_->Publish(c.revoker, c.sender, c.sig);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(kErrInvalidSignature)) << c.name;
    EXPECT_EQ(st.error().Text(), "revocations: invalid signature");
  }
  EXPECT_FALSE(Revoked(alice_, bob_));
}

TEST_F(RevocationsTest, ErrorsAfterCloseAndOpenFailure) {
  ASSERT_TRUE(store_->Close());
  EXPECT_TRUE(store_->IsRevoked(alice_.pub_b64, bob_.pub_b64).error().Is(kv::kErrClosed));
  auto s = Store::Open(dir_ / "missing/revocations.db");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("open revocations db: ", 0), 0u) << s.error().Text();
}

}  // namespace
}  // namespace kestrune::revocations
