// The ban list at authentication: a banned key completes the handshake, is
// told "banned" and disconnected; everyone else is admitted.
#include <signal.h>

#include <gtest/gtest.h>

#include "internal/protocol/errors.h"
#include "lib/kv/kv.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using Bans = NodeFixture;

TEST_F(Bans, BannedKeyIsToldAndDisconnectedAfterTheHandshake) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  // The ban is written into the node's ban database while it is down.
  Node().Signal(SIGKILL);
  Node().Wait();
  {
    auto db = kv::Db::Open(dir_ / "relay_bans.db").value();
    ASSERT_TRUE(db->EnsureBuckets({"bans"}));
    ASSERT_TRUE(db->Update([&](kv::Txn& txn) {
      return txn.Put("bans", alice.key, R"({"pubkey":")" + alice.key + R"(","reason":"spam","bannedAt":1})");
    }));
  }
  StartNode();

  WsClient a;
  ASSERT_TRUE(a.Connect(Port()));
  ASSERT_TRUE(a.Authenticate(alice));  // the handshake itself succeeds
  EXPECT_EQ(a.Read(), protocol::ErrorFrame("banned"));
  EXPECT_EQ(a.Read(), std::nullopt);
  EXPECT_TRUE(a.ClosedByPeer());

  auto b = Connect(bob);
  EXPECT_EQ(Request(*b, "register_push_token", R"({"token":"t","platform":"fcm","device_tag":"d"})").type, "ack");
}

}  // namespace
}  // namespace kestrune::testing
