#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/client_records.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace kestrune::testing {

// A real node on a free port with its own storage, for suites that talk to
// it as clients do.
class NodeFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartNode(); }
  // On failure, shows what the node logged.
  void TearDown() override;

  void StartNode();
  // SIGKILL, then start again on the same storage and port.
  void KillAndRestart();
  int Port() const { return port_; }
  Process& Node() { return *node_; }

  // A connected, authenticated client.
  std::unique_ptr<WsClient> Connect(const Identity& id);

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> node_;
};

// The next frame if it is a deliver_message; nullopt (and a test failure
// saying what came instead) otherwise.
std::optional<protocol::Envelope> ReadEnvelope(WsClient& c,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace kestrune::testing
