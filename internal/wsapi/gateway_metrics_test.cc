#include "internal/wsapi/gateway_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/protocol/frame.h"
#include "internal/wsapi/dispatch.h"

namespace kestrune::wsapi {
namespace {

// The slot lookup is a binary search: an unsorted or duplicated table
// would count frames under the wrong type.
TEST(GatewayMetrics, FrameTypeTableIsSortedUniqueAndEndsInOther) {
  const auto* begin = std::begin(kFrameTypes);
  const auto* end = begin + kOtherFrameType;
  EXPECT_TRUE(std::is_sorted(begin, end));
  EXPECT_EQ(std::adjacent_find(begin, end), end);
  EXPECT_EQ(kFrameTypes[kOtherFrameType], "other");
  for (size_t i = 0; i < kOtherFrameType; ++i) EXPECT_EQ(FrameTypeIndex(kFrameTypes[i]), i) << kFrameTypes[i];
}

// Every request type the gateway serves has a slot of its own.
TEST(GatewayMetrics, EveryServedRequestTypeHasASlot) {
  for (auto feature : {MessageOperations(), InviteOperations(), RevocationOperations(), RegistryOperations(),
                       PrekeyOperations(), ChannelOperations(), PostOperations(), CommentOperations(),
                       SubscriptionOperations(), GroupOperations(), HandleOperations(), BackupOperations(),
                       PairingOperations(), PushOperations(), MediaOperations(), TurnOperations(), SfuOperations()}) {
    for (const DispatchRow& row : feature) EXPECT_NE(FrameTypeIndex(row.type), kOtherFrameType) << row.type;
  }
}

TEST(GatewayMetrics, EncodedFramesAreNamedByTheirLeadingType) {
  struct Case {
    std::string frame;
    std::string_view type;
  } cases[] = {
      {protocol::EncodeFrame("ack"), "ack"},
      {R"({"type":"deliver_message","payload":{"id":"e"}})", "deliver_message"},
      {R"({"type":"media_blob","payload":{"media_id":"m"}})", "media_blob"},
      {R"({"type":"made_up"})", "other"},
      {R"({"type":"ack)", "other"},        // cut short
      {R"({"payload":1,"type":"ack"})", "other"},  // not as the encoder writes it
      {R"({"type":"ac\"k"})", "other"},
      {"", "other"},
      {R"({"type":")" + std::string(100, 'a'), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(kFrameTypes[EncodedFrameTypeIndex(c.frame)], c.type) << c.frame;
}

}  // namespace
}  // namespace kestrune::wsapi
