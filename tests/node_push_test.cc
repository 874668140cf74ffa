// Push token registration through a real node: what each frame answers.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using PushTokens = NodeFixture;

TEST_F(PushTokens, RegisterAnswersAndUnregisterIsSilent) {
  auto c = Connect(Identity::Generate());
  EXPECT_EQ(Request(*c, "register_push_token", R"({"token":"tok","platform":"fcm","device_tag":"phone"})").type,
            "ack");
  // Every member is taken as sent, empty ones too.
  EXPECT_EQ(Request(*c, "register_push_token", R"({})").type, "ack");
  EXPECT_EQ(Request(*c, "register_push_token", R"({"token":7})").Reason(), "invalid_payload");
  // No answer, for a known device, an unknown one or a bad payload: the next
  // frame the client gets answers its next request.
  for (const char* payload : {R"({"device_tag":"phone"})", R"({"device_tag":"never"})", R"([])"}) {
    ASSERT_TRUE(c->Send(std::string(R"({"type":"unregister_push_token","payload":)") + payload + "}"));
  }
  EXPECT_EQ(Request(*c, "register_push_token", R"({"token":"tok2","platform":"apns","device_tag":"tablet"})").type,
            "ack");
}

// A key may not turn one envelope into hundreds of wake-ups, nor fill the
// push database: ten devices, and tokens of at most 4 KiB.
TEST_F(PushTokens, DevicesPerKeyAndTokenSizesAreBounded) {
  auto c = Connect(Identity::Generate());
  auto reg = [&](const std::string& token, const std::string& tag) {
    const std::string payload = fmt::format(R"({{"token":"{}","platform":"fcm","device_tag":"{}"}})", token, tag);
    const FrameReply r = Request(*c, "register_push_token", payload);
    return r.type == "ack" ? std::string("ack") : r.Reason();
  };
  // 300 devices asked for: ten taken.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(reg("t", fmt::format("d{:03}", i)), i < 10 ? "ack" : "too_many_tokens") << i;
  // Registering a device again is no new device.
  EXPECT_EQ(reg("t2", "d003"), "ack");

  const auto db_bytes = [&] { return std::filesystem::file_size(dir_ / "relay_push.db"); };
  const auto before = db_bytes();
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 50; ++i) EXPECT_EQ(reg(mib, "d001"), "token_too_large") << i;
  const struct {
    const char* name;
    std::string token, tag, reason;
  } cases[] = {
      {"a token at the bound", std::string(4096, 'x'), "d002", "ack"},
      {"a byte more", std::string(4097, 'x'), "d002", "token_too_large"},
      {"a long device tag", "t", std::string(257, 'd'), "device_tag_too_large"},
  };
  for (const auto& k : cases) EXPECT_EQ(reg(k.token, k.tag), k.reason) << k.name;
  EXPECT_LT(db_bytes(), before + (1 << 20));

  // Meanwhile, anyone else is served as usual.
  auto fresh = Connect(Identity::Generate());
  EXPECT_EQ(Request(*fresh, "register_push_token", R"({"token":"t","platform":"fcm","device_tag":"p"})").type, "ack");
}

}  // namespace
}  // namespace kestrune::testing
