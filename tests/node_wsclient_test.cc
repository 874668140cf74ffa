// The node against an independent WebSocket client (the `ws` package from
// npm, run by Node.js): what an ordinary client library sees.
#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using WsClientInterop = NodeFixture;

// The node answers a message over its read limit with close code 1009; the
// client must get that close frame, not a reset (which it reports as 1006),
// although it is still sending the rest of the message when the node closes.
TEST_F(WsClientInterop, OversizedMessageReachesTheClientAsClose1009) {
  ProcessOptions options;
  options.args = {"node", KESTRUNE_WSCLIENT_DIR "/oversize.mjs", std::to_string(Port()), "52428801"};
  Process client("/usr/bin/env", options);
  ASSERT_EQ(client.Wait(std::chrono::seconds(40)), 0);
  EXPECT_EQ(client.Stdout(), "close 1009 \n");
}

}  // namespace
}  // namespace kestrune::testing
