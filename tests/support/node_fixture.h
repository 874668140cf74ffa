#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/protocol/records.h"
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

// Envelope from `from` to `to` with a small payload.
protocol::Envelope MakeEnvelope(const Identity& from, const std::string& to, std::string id, int64_t ts,
                                std::string payload = "ciphertext");

// Authorizations, signed as real clients sign them.
protocol::AcceptReceipt MakeAcceptReceipt(const Identity& receiver, const std::string& sender, int64_t issued_at);
protocol::QrInviteToken MakeQrToken(const Identity& owner, std::string tid, int64_t expiry);
// A proof of work with at least `bits` leading zero bits (brute force).
protocol::PowToken SolvePow(const std::string& from, const std::string& to, int64_t ts, int bits = 18);

std::string SendFrame(const protocol::SendMessage& msg);
int64_t NowSeconds();

}  // namespace kestrune::testing
