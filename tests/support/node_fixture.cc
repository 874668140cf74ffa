#include "tests/support/node_fixture.h"

#include <signal.h>

#include <cstdio>
#include <thread>

#include "internal/protocol/errors.h"
#include "internal/protocol/frame.h"

namespace kestrune::testing {

void NodeFixture::StartNode() {
  if (port_ == 0) port_ = FreeNodePort();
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

std::optional<protocol::Envelope> ReadEnvelope(WsClient& c, std::chrono::milliseconds timeout) {
  auto msg = c.Read(timeout);
  if (!msg) {
    ADD_FAILURE() << "no deliver_message within " << timeout.count() << " ms";
    return std::nullopt;
  }
  auto frame = protocol::DecodeFrame(*msg);
  if (!frame || frame->type != "deliver_message") {
    ADD_FAILURE() << "expected deliver_message, got " << msg->substr(0, 200);
    return std::nullopt;
  }
  auto env = protocol::DecodePayload<protocol::Envelope>(frame->payload);
  if (!env) {
    ADD_FAILURE() << "undecodable envelope: " << msg->substr(0, 200);
    return std::nullopt;
  }
  return *env;
}

TestNode::TestNode(std::vector<std::string> args, std::string admin_token)
    : args_(std::move(args)), admin_token_(std::move(admin_token)), port_(FreeNodePort()) {
  if (!admin_token_.empty()) admin_port_ = FreeTcpPort();
}

TestNode::~TestNode() {
  if (proc_) proc_->Stop();
}

void TestNode::Start() {
  ProcessOptions o;
  o.env = {{"PORT", std::to_string(port_)}, {"STORAGE_PATH", dir_ / "data"}};
  o.unset_env = {"ADMIN_TOKEN", "STORAGE_GB"};
  o.cwd = dir_.Path();
  o.args = args_;
  o.args.insert(o.args.end(), {"-public-host", "127.0.0.1"});
  if (!admin_token_.empty()) {
    o.env["ADMIN_TOKEN"] = admin_token_;
    o.unset_env = {"STORAGE_GB"};
    o.args.insert(o.args.end(), {"-admin-addr", "127.0.0.1:" + std::to_string(admin_port_)});
  }
  proc_ = std::make_unique<Process>(NODE_BINARY, o);
  auto id = proc_->WaitForLine("DHT node id: ", std::chrono::seconds(20));
  ASSERT_TRUE(id) << "node did not start";
  peer_id_ = id->substr(id->find("DHT node id: ") + 13);
  ASSERT_TRUE(proc_->WaitForLine("WebSocket API listening", std::chrono::seconds(30)));
  // The admin listener opens after the network threads start, a moment
  // after the WebSocket one.
  if (!admin_token_.empty()) {
    ASSERT_TRUE(proc_->WaitForLine("admin UI listening", std::chrono::seconds(30)));
  }
  for (int i = 0; i < 200; ++i) {
    WsClient probe;
    if (probe.Connect(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "node did not accept connections";
}

void TestNode::Kill() {
  proc_->Signal(SIGKILL);
  proc_->Wait();
}

void ThreeNodes::SetUp() {
  a_.Start();
  b_ = std::make_unique<TestNode>(std::vector<std::string>{"-bootstrap-peer", a_.PeerAddr()});
  c_ = std::make_unique<TestNode>(std::vector<std::string>{"-bootstrap-peer", a_.PeerAddr()});
  b_->Start();
  c_->Start();
}

void ThreeNodes::TearDown() {
  if (!HasFailure()) return;
  a_.DumpLog("A");
  if (b_) b_->DumpLog("B");
  if (c_) c_->DumpLog("C");
}

std::string TestNode::PeerAddr() const {
  return "/ip4/127.0.0.1/tcp/" + std::to_string(port_ + 1) + "/p2p/" + peer_id_;
}

std::unique_ptr<WsClient> TestNode::Connect(const Identity& id) {
  auto c = std::make_unique<WsClient>();
  EXPECT_TRUE(c->Connect(port_));
  EXPECT_TRUE(c->Authenticate(id));
  return c;
}

void TestNode::DumpLog(const char* name) {
  if (!proc_) return;
  for (const auto& line : proc_->Lines()) std::fprintf(stderr, "%s| %s\n", name, line.c_str());
}

std::string FrameReply::Reason() const {
  if (type != "error") return "";
  auto p = json::Decode<protocol::ErrPayload>(payload);
  return p ? p->reason : "";
}

FrameReply Request(WsClient& c, const std::string& type, const std::string& payload_json,
                   std::chrono::milliseconds timeout) {
  FrameReply out;
  if (!c.Send("{\"type\":\"" + type + "\",\"payload\":" + payload_json + "}")) return out;
  auto msg = c.Read(timeout);
  if (!msg) return out;
  auto frame = protocol::DecodeFrame(*msg);
  if (!frame) return out;
  out.type = frame->type;
  out.payload = std::string(frame->payload.text());
  return out;
}

}  // namespace kestrune::testing
