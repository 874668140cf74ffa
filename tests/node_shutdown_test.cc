// SIGTERM while the node is busy: clients sending into the mailbox, a peer
// node connected and announced as a neighbour, the periodic jobs running.
// The node stops its parts in order, exits 0, and every envelope it
// acknowledged is delivered after a restart.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "internal/protocol/frame.h"
#include "lib/base/test_wait.h"
#include "tests/support/http_client.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// Runs two real nodes, loads one from four sender threads, and signals it once 40 envelopes have
// been acknowledged. A thread records an id in its own set only after reading the matching
// send_ack, so the sets hold what the node promised, not what was merely sent. The node's exit is
// what ends the threads, so they are joined after the wait for the process. The logged steps are
// then compared with the expected order, and the same node is started again so that each recipient
// can collect its mailbox.
TEST(Shutdown, SigtermStopsInOrderAndKeepsEveryAcknowledgedEnvelope) {
  TestNode peer;
  peer.Start();
  TestNode node({"-bootstrap-peer", peer.PeerAddr()}, "shutdown-token");
  node.Start();
  HttpReply added = HttpBearer(node.AdminPort(), node.AdminToken(), "POST", "/api/neighbors",
                               R"({"multiaddr":")" + peer.PeerAddr() + R"("})");
  ASSERT_EQ(added.status, 200) << added.body;
  // The reply to the POST is not taken as proof of a link: the list is polled until it shows an
  // active neighbour, so the signal arrives with a peer in use.
  ASSERT_TRUE(WaitFor([&] {
    return HttpBearer(node.AdminPort(), node.AdminToken(), "GET", "/api/neighbors").body.find("\"active\"") !=
           std::string::npos;
  }));

  // Senders write into the mailbox of offline recipients until the node
  // goes away; what was acknowledged must survive.
  constexpr int kSenders = 4;
  std::vector<Identity> senders, recipients;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(Identity::Generate());
    recipients.push_back(Identity::Generate());
  }
  // Guards the sets while the threads run. The count is atomic instead, because the main thread
  // polls it without the lock.
  std::mutex mu;
  std::vector<std::set<std::string>> acked(kSenders);
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      WsClient c;
      if (!c.Connect(node.Port()) || !c.Authenticate(senders[i])) return;
      const auto receipt = MakeAcceptReceipt(recipients[i], senders[i].key, 1);
      for (int n = 0;; ++n) {
        protocol::SendMessage msg;
        const std::string id = "e" + std::to_string(i) + "-" + std::to_string(n);
        msg.envelope = MakeEnvelope(senders[i], recipients[i].key, id, NowSeconds());
        msg.accept_receipt = receipt;
        if (!c.Send(SendFrame(msg), 5s)) return;
        auto reply = c.Read(10s);
        if (!reply) return;
        // Only the exact ack for this id counts. After another frame the envelope stays unrecorded
        // and the loop moves on to a fresh id, so sender 2 goes from "e2-7" to "e2-8".
        if (*reply != R"({"type":"send_ack","payload":{"envelope_id":")" + id + R"("}})") continue;
        std::lock_guard lock(mu);
        acked[i].insert(id);
        ++total;
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return total.load() >= 40; }, 30s)) << total.load();

  node.Proc().Signal(SIGTERM);
  EXPECT_EQ(node.Proc().Wait(30s), 0);
  for (auto& t : threads) t.join();

  std::vector<std::string> steps;
  int shutting_down = 0;
  for (const auto& line : node.Proc().Lines()) {
    if (line.ends_with(" shutting down...")) ++shutting_down;
    // The marker is 11 characters long with both its spaces, so a line ending in " shutdown: close
    // mailbox" yields "close mailbox".
    if (auto at = line.find(" shutdown: "); at != std::string::npos) steps.push_back(line.substr(at + 11));
    EXPECT_EQ(line.find("unexpected error"), std::string::npos) << line;
  }
  EXPECT_EQ(shutting_down, 1);
  const std::vector<std::string> order = {
      "stop storage refresh", "stop media purge", "close ban db", "close turn server",
      "stop invite janitor", "stop pairing janitor", "stop neighbor manager", "close neighbor db",
      "stop gossip host", "stop federation", "close fedqueue db", "stop presence",
      "stop handle republisher", "close channel db", "close group db", "close media db",
      "close push db", "close backup db", "close revocation store", "close invite store",
      "close prekey store", "close mailbox", "close user db", "close dht node"};
  EXPECT_EQ(steps, order);

  node.Start();
  for (int i = 0; i < kSenders; ++i) {
    SCOPED_TRACE("recipient " + std::to_string(i));
    auto r = node.Connect(recipients[i]);
    std::set<std::string> got;
    while (auto msg = r->Read(1s)) {
      auto frame = protocol::DecodeFrame(*msg);
      if (!frame || frame->type != "deliver_message") continue;
      if (auto env = protocol::DecodePayload<protocol::Envelope>(frame->payload)) got.insert(env->id);
    }
    // Checked in one direction only: an envelope may have been stored although its ack never
    // reached the sender, so extra deliveries are fine.
    for (const auto& id : acked[i]) EXPECT_TRUE(got.contains(id)) << id << " was acknowledged but is gone";
  }
  if (::testing::Test::HasFailure()) node.DumpLog("node");
}

}  // namespace
}  // namespace kestrune::testing
