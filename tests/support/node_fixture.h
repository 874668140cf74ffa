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

// An invite with a fresh random id, signed by its owner.
protocol::InviteDescriptor MakeInvite(const Identity& owner, int64_t expiry);
// `revoker` withdraws its acceptance of `sender`.
protocol::PublishRevocationRequest MakeRevocation(const Identity& revoker, const std::string& sender);
// `bytes` random bytes as unpadded base64url.
std::string RandomId(size_t bytes);

std::string SendFrame(const protocol::SendMessage& msg);
// The error frame a refused request gets, written out by hand so that tests
// compare the node's bytes with an independent rendering.
std::string ReasonError(const std::string& reason);
// The next frame if it is a deliver_message; nullopt (and a test failure
// saying what came instead) otherwise.
std::optional<protocol::Envelope> ReadEnvelope(WsClient& c,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
int64_t NowSeconds();
// Anonymous resident memory of a process in KiB (RssAnon: the heap and
// stacks, not the database files it maps), 0 when unreadable.
int64_t RssKiB(pid_t pid);

}  // namespace kestrune::testing
