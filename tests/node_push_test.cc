// Push token registration through a real node: what each frame answers.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrune::testing
