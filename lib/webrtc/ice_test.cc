/*
 * Drives IceLite with STUN messages built by Check and with clock values passed in by hand, so
 * consent can lapse without any sleeping. The tests cover a good check and its nomination,
 * datagrams that must leave no trace, and the expiry and renewal of consent.
 */
#include "lib/webrtc/ice.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr char kUfrag[] = "ourUfrag";
constexpr char kPwd[] = "ourPasswordOf22CharsOr+";

// A browser's check: USERNAME "<ours>:<theirs>", integrity under our
// password unless `pwd` says otherwise, then FINGERPRINT.
Bytes Check(std::string username, bool use_candidate, std::string pwd = kPwd, bool fingerprint = true,
            stun::Class cls = stun::Class::kRequest) {
  // The transaction ID is the same in every check; IceLite keeps no record of past ones, so
  // repeats are answered like new requests.
  stun::Builder b(cls, stun::method::kBinding, stun::TransactionId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  b.AddText(stun::attr::kUsername, username);
  b.AddU32(stun::attr::kPriority, 1845501695);
  b.Add(stun::attr::kIceControlling, Bytes(8, 0x42));
  if (use_candidate) b.AddEmpty(stun::attr::kUseCandidate);
  // The order is fixed by STUN: FINGERPRINT comes last and covers the integrity attribute.
  b.AddIntegrity(AsBytes(pwd));
  if (fingerprint) b.AddFingerprint();
  return std::move(b).Take();
}

const stun::Endpoint kBrowser{boost::asio::ip::make_address("127.0.0.1"), 50000};
const stun::Endpoint kOther{boost::asio::ip::make_address("127.0.0.1"), 50001};

TEST(IceLite, AnswersAValidCheckAndFollowsNomination) {
  IceLite ice(kUfrag, kPwd, "theirs");
  // IceLite compares only differences between times, so the starting point is arbitrary.
  const auto t0 = IceLite::Clock::time_point{} + 1h;

  auto first = ice.OnStun(Check("ourUfrag:theirs", false), kBrowser, t0);
  ASSERT_FALSE(first.response.empty());
  EXPECT_FALSE(first.nominated);
  EXPECT_TRUE(ice.Verified(kBrowser, t0));
  EXPECT_FALSE(ice.Selected(t0)) << "nothing nominated yet";

  auto reply = stun::Message::Parse(first.response);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetClass(), stun::Class::kSuccess);
  EXPECT_EQ(reply->GetXorAddress(stun::attr::kXorMappedAddress), kBrowser);
  EXPECT_TRUE(reply->CheckIntegrity(AsBytes(std::string(kPwd))));
  EXPECT_TRUE(reply->HasFingerprint());

  // This address has not been seen before, so one message must both verify and select it.
  auto nominated = ice.OnStun(Check("ourUfrag:theirs", true), kOther, t0 + 1s);
  EXPECT_TRUE(nominated.nominated);
  EXPECT_EQ(ice.Selected(t0 + 1s), kOther);
}

TEST(IceLite, DropsEverythingButAValidCheck) {
  struct Case {
    const char* what;
    Bytes datagram;
  };
  // The built messages each have a single fault, so each one exercises its own test in OnStun.
  // They all carry USE-CANDIDATE, so one accepted by mistake would also show up in Selected. The
  // last entry is shorter than a 20-byte STUN header.
  const Case cases[] = {
      {"wrong password", Check("ourUfrag:theirs", true, "anotherPasswordOf22Chars")},
      {"wrong remote ufrag", Check("ourUfrag:someone", true)},
      {"wrong local ufrag", Check("notOurs:theirs", true)},
      {"no fingerprint", Check("ourUfrag:theirs", true, kPwd, false)},
      {"an indication", Check("ourUfrag:theirs", true, kPwd, true, stun::Class::kIndication)},
      {"not STUN", Bytes{0x00, 0x01, 0x00, 0x00, 0x21}},
  };
  const auto now = IceLite::Clock::time_point{} + 1h;
  for (const Case& c : cases) {
    // A new instance per case keeps one case's state from affecting the next.
    IceLite ice(kUfrag, kPwd, "theirs");
    auto out = ice.OnStun(c.datagram, kBrowser, now);
    EXPECT_TRUE(out.response.empty()) << c.what;
    EXPECT_FALSE(ice.Verified(kBrowser, now)) << c.what;
    EXPECT_FALSE(ice.Selected(now)) << c.what;
  }
}

TEST(IceLite, ConsentLapsesThirtySecondsAfterTheLastCheck) {
  IceLite ice(kUfrag, kPwd, "theirs");
  const auto t0 = IceLite::Clock::time_point{} + 1h;
  ASSERT_TRUE(ice.OnStun(Check("ourUfrag:theirs", true), kBrowser, t0).nominated);
  // Renewal needs no second nomination: it updates the address's last_valid, which Selected
  // consults.
  ASSERT_FALSE(ice.OnStun(Check("ourUfrag:theirs", false), kBrowser, t0 + 20s).response.empty());
  EXPECT_EQ(ice.Selected(t0 + 49s), kBrowser) << "the consent check at 20 s renewed it";
  EXPECT_FALSE(ice.Dead(t0 + 49s));
  // Both sides of the limit are tested: 49 - 20 = 29 s is within the lifetime, 50 - 20 = 30 s is
  // not.
  EXPECT_FALSE(ice.Selected(t0 + 50s));
  EXPECT_TRUE(ice.Dead(t0 + 50s));
  EXPECT_FALSE(ice.Verified(kBrowser, t0 + 50s));
  // A fresh check brings it back.
  ASSERT_FALSE(ice.OnStun(Check("ourUfrag:theirs", false), kBrowser, t0 + 60s).response.empty());
  // The selection outlived the lapse, so a plain check is enough to restore it.
  EXPECT_EQ(ice.Selected(t0 + 60s), kBrowser);
}

}  // namespace
}  // namespace kestrune::webrtc
