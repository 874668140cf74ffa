// The node against independent WebSocket clients (the `ws` package from npm,
// run by Node.js, and Debian's Python `websockets`): what ordinary client
// libraries see of fragments, control frames between them, close handshakes
// and oversized messages.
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

// Fragments (text and binary) with a ping between them make one request;
// the ping is answered at once; a close is echoed with the client's code
// and ends cleanly.
TEST_F(WsClientInterop, NodeClientFragmentsPingsAndCloses) {
  ProcessOptions options;
  options.args = {"node", KESTRUNE_WSCLIENT_DIR "/frames.mjs", std::to_string(Port())};
  Process client("/usr/bin/env", options);
  ASSERT_EQ(client.Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(client.Stdout(),
            "pong between fragments\n"
            "reply {\"type\":\"unrevocation_ack\"}\n"
            "reply {\"type\":\"unrevocation_ack\"}\n"
            "close 4000  clean=true\n");
}

TEST_F(WsClientInterop, PythonClientFragmentsPingsClosesAndOversize) {
  ProcessOptions options;
  options.args = {KESTRUNE_WSCLIENT_DIR "/frames.py", std::to_string(Port())};
  // Debian's interpreter, which has the packages, whatever python3 is first
  // on the PATH.
  Process client("/usr/bin/python3", options);
  ASSERT_EQ(client.Wait(std::chrono::seconds(30)), 0) << client.Stdout();
  EXPECT_EQ(client.Stdout(),
            "pong\n"
            "reply {\"type\":\"unrevocation_ack\"}\n"
            "close 4001\n"
            "close 1009\n");
}

}  // namespace
}  // namespace kestrune::testing
