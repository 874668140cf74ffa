#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// One node of a multi-node test: its own working directory (the database
// options are relative to it), storage and free ports, announcing
// 127.0.0.1. `args` are extra options (-bootstrap-peer …). With a non-empty
// `admin_token` the admin API listens on 127.0.0.1:AdminPort().
class TestNode {
 public:
  explicit TestNode(std::vector<std::string> args = {}, std::string admin_token = "");
  ~TestNode();
  // Starts (again, on the same directory and ports) and waits until the
  // client API accepts connections.
  void Start();
  void Kill();  // SIGKILL
  // The extra options of the next Start.
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }
  int Port() const { return port_; }
  int AdminPort() const { return admin_port_; }
  const std::string& AdminToken() const { return admin_token_; }
  // The node's working directory (where its option-named databases live).
  const std::string& Dir() const { return dir_.Path(); }
  const std::string& PeerId() const { return peer_id_; }
  // "/ip4/127.0.0.1/tcp/<port+1>/p2p/<peer id>"
  std::string PeerAddr() const;
  Process& Proc() { return *proc_; }
  // A connected, authenticated client.
  std::unique_ptr<WsClient> Connect(const Identity& id);
  // Writes what the node logged to standard error (for failing tests).
  void DumpLog(const char* name);

 private:
  TempDir dir_;
  std::vector<std::string> args_;
  std::string admin_token_;
  int port_ = 0;
  int admin_port_ = 0;
  std::string peer_id_;
  std::unique_ptr<Process> proc_;
};

// Three real nodes: B and C start with A as their bootstrap peer. On
// failure, each one's log is shown.
class ThreeNodes : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TestNode a_;
  std::unique_ptr<TestNode> b_, c_;
};

// Sends {"type":type,"payload":payload} and returns the next frame's type
// and payload text (type "" when nothing came within `timeout`).
struct FrameReply {
  std::string type;
  std::string payload;
  // The reason of a reason-form error frame, else "".
  std::string Reason() const;
};
FrameReply Request(WsClient& c, const std::string& type, const std::string& payload_json,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The next frame if it is a deliver_message; nullopt (and a test failure
// saying what came instead) otherwise.
std::optional<protocol::Envelope> ReadEnvelope(WsClient& c,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace kestrune::testing
