#include "internal/wsapi/dispatch.h"

#include <gtest/gtest.h>

namespace kestrune::wsapi {
namespace {

// Frame types are matched exactly; a type without a row is dropped.
TEST(DispatchTest, FindsEachServedTypeExactly) {
  for (std::string_view type : {"send_message", "envelope_ack", "publish_invite", "cancel_invite", "claim_invite",
                                "publish_revocation", "unpublish_revocation"}) {
    EXPECT_NE(FindOperation(type), nullptr) << type;
  }
  for (std::string_view type : {"", "Send_message", "send_message ", "auth", "ack", "deliver_message", "unknown"}) {
    EXPECT_EQ(FindOperation(type), nullptr) << type;
  }
  EXPECT_NE(FindOperation("publish_invite"), FindOperation("claim_invite"));
}

}  // namespace
}  // namespace kestrune::wsapi
