#include "tests/support/node_fixture.h"

#include <signal.h>
#include <sodium.h>

#include <thread>

#include "internal/crypto/canonical.h"
#include "internal/protocol/frame.h"
#include "lib/base/encoding.h"

namespace kestrune::testing {

void NodeFixture::StartNode() {
  if (port_ == 0) port_ = FreeTcpPort();
  ProcessOptions o;
  o.env = {{"PORT", std::to_string(port_)}, {"STORAGE_PATH", dir_ / "data"}};
  o.unset_env = {"ADMIN_TOKEN", "STORAGE_GB"};
  o.cwd = dir_.Path();
  node_ = std::make_unique<Process>(NODE_BINARY, o);
  ASSERT_TRUE(node_->WaitForLine("WebSocket API listening", std::chrono::seconds(20)));
  // The line comes just before the listener opens.
  for (int i = 0; i < 200; ++i) {
    WsClient probe;
    if (probe.Connect(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "node did not accept connections";
}

void NodeFixture::TearDown() {
  if (!HasFailure() || !node_) return;
  if (auto status = node_->Wait(std::chrono::milliseconds(1))) std::fprintf(stderr, "node exited: %d\n", *status);
  for (const auto& line : node_->Lines()) std::fprintf(stderr, "node| %s\n", line.c_str());
}

void NodeFixture::KillAndRestart() {
  node_->Signal(SIGKILL);
  node_->Wait();
  StartNode();
}

std::unique_ptr<WsClient> NodeFixture::Connect(const Identity& id) {
  auto c = std::make_unique<WsClient>();
  EXPECT_TRUE(c->Connect(port_));
  EXPECT_TRUE(c->Authenticate(id));
  return c;
}

protocol::Envelope MakeEnvelope(const Identity& from, const std::string& to, std::string id, int64_t ts,
                                std::string payload) {
  protocol::Envelope e;
  e.id = std::move(id);
  e.from = from.key;
  e.to = to;
  e.payload = Bytes(payload.begin(), payload.end());
  e.ts = ts;
  return e;
}

protocol::AcceptReceipt MakeAcceptReceipt(const Identity& receiver, const std::string& sender, int64_t issued_at) {
  protocol::AcceptReceipt r;
  r.receiver = receiver.key;
  r.sender = sender;
  r.issued_at = issued_at;
  const Bytes input = crypto::AcceptInput(sender, issued_at);
  const std::string sig = receiver.Sign(AsText(input));
  r.sig = Bytes(sig.begin(), sig.end());
  return r;
}

protocol::QrInviteToken MakeQrToken(const Identity& owner, std::string tid, int64_t expiry) {
  protocol::QrInviteToken t;
  t.owner = owner.key;
  t.tid = std::move(tid);
  t.expiry = expiry;
  const Bytes input = crypto::QrInput(owner.key, t.tid, expiry);
  const std::string sig = owner.Sign(AsText(input));
  t.sig = Bytes(sig.begin(), sig.end());
  return t;
}

protocol::PowToken SolvePow(const std::string& from, const std::string& to, int64_t ts, int bits) {
  protocol::PowToken t;
  t.from = from;
  t.to = to;
  t.ts = ts;
  Bytes nonce(16);
  randombytes_buf(nonce.data(), 8);
  for (uint64_t counter = 0;; ++counter) {
    for (int i = 0; i < 8; ++i) nonce[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
    const Bytes input = crypto::PowInput(from, to, ts, nonce);
    uint8_t digest[32];
    crypto_hash_sha256(digest, input.data(), input.size());
    int zeros = 0;
    for (uint8_t b : digest) {
      if (b == 0) {
        zeros += 8;
        continue;
      }
      zeros += __builtin_clz(b) - 24;
      break;
    }
    if (zeros >= bits) {
      t.nonce = nonce;
      return t;
    }
  }
}

std::string SendFrame(const protocol::SendMessage& msg) { return protocol::EncodeFrame("send_message", msg); }

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kestrune::testing
