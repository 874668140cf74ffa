// What one client may claim of the server and where it may relay: peers
// refused by the policy, the quota per owner, allocations outliving their
// credentials.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/base/test_wait.h"
#include "lib/limits/refusals.h"
#include "lib/turnserver/server_test_util.h"

namespace kestrune::turnserver {
namespace {

using namespace servertest;

// Refused peers get 403 before the family is looked at (an IPv6 form of a
// refused IPv4 address is refused as that address), are counted, and Send
// indications to them go nowhere: not even a Binding to the server's own
// port, which would answer it (an allocation nested in an allocation).
TEST_F(TurnServerTest, ForbiddenPeersAreRefusedCountedAndNeverSentTo) {
  Config config = BaseConfig();
  config.listen_port = FreeUdpRange(1);
  const uint16_t listen = config.listen_port;
  config.peers.own_ports = {{listen, listen}, {config.min_port, config.max_port}};
  const uint16_t relay_min = config.min_port;
  Start(std::move(config));
  auto c = NewClient();
  ASSERT_EQ(c->Allocate().m.GetClass(), Class::kSuccess);
  Socket peer(std::chrono::milliseconds(200));
  const uint16_t port = peer.Local().port();
  auto denied = [] { return limits::RefusedCount(limits::Refusal::kTurnPeerDenied); };
  const uint64_t before = denied();
  const udp::endpoint refused[] = {
      {asio::ip::make_address("127.0.0.1"), listen},
      {asio::ip::make_address("::ffff:127.0.0.1"), listen},
      {asio::ip::make_address("127.0.0.1"), relay_min},
      {asio::ip::make_address("10.0.0.1"), port},
      {asio::ip::make_address("169.254.169.254"), 80},
      {asio::ip::make_address("::ffff:192.168.1.1"), port},
      {asio::ip::make_address("2002:a00:1::1"), port},
      {asio::ip::make_address("0.0.0.0"), port},
      {asio::ip::make_address("224.0.0.1"), port},
      {asio::ip::make_address("255.255.255.255"), port},
  };
  for (const auto& ep : refused) {
    EXPECT_EQ(c->Permit(ep).ErrorCode(), 403) << ep;
    EXPECT_EQ(c->BindChannel(0x4000, ep).ErrorCode(), 403) << ep;
  }
  EXPECT_EQ(denied() - before, 2 * std::size(refused));
  EXPECT_EQ(c->Permit(udp::endpoint(asio::ip::make_address("2a00:1450::1"), port)).ErrorCode(), 443);
  EXPECT_EQ(c->BindChannel(0x3FFF, udp::endpoint(asio::ip::make_address("10.0.0.1"), port)).ErrorCode(), 400);

  // A permission for loopback lets the peer through, never the server's
  // own port.
  ASSERT_EQ(c->Permit(peer.Local()).m.GetClass(), Class::kSuccess);
  Builder binding(Class::kRequest, method::kBinding, c->NewTid());
  Builder send(Class::kIndication, method::kSend, c->NewTid());
  send.AddXorAddress(attr::kXorPeerAddress, {kLoopback, listen}).Add(attr::kData, binding.Data());
  const uint64_t sent_before = denied();
  c->sock.SendTo(send.Data(), c->Server());
  EXPECT_TRUE(testing::WaitFor([&] { return denied() == sent_before + 1; }));
  c->Send(peer.Local(), "to the peer");
  auto got = peer.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(AsText(*got), "to the peer");
  c->sock.SetTimeout(std::chrono::milliseconds(200));
  EXPECT_FALSE(c->sock.Receive());  // no answer to the Binding came back
}

// On the server's own public address, only the relay ports allocations
// hold are peers (two clients relaying to each other); every other port
// there stays refused. Nothing is sent: the answers to CreatePermission and
// ChannelBind tell.
TEST_F(TurnServerTest, OwnAddressIsAPeerOnlyAtRelayPortsInUse) {
  Config config = BaseConfig(4);
  config.public_host = "203.0.113.9";
  const auto own = asio::ip::make_address("203.0.113.9");
  config.peers.own_addresses = {own};
  Start(std::move(config));
  auto a = NewClient("alice", "secret-a"), b = NewClient("bob", "secret-b");
  const uint16_t relay_a = a->Allocate().m.GetXorAddress(attr::kXorRelayedAddress)->port;
  ASSERT_EQ(b->Allocate().m.GetClass(), Class::kSuccess);
  EXPECT_EQ(b->Permit({own, relay_a}).m.GetClass(), Class::kSuccess);
  EXPECT_EQ(b->BindChannel(0x4001, {own, relay_a}).m.GetClass(), Class::kSuccess);
  for (uint16_t port : {server_->Port(), uint16_t{80}}) {
    EXPECT_EQ(b->Permit({own, port}).ErrorCode(), 403) << port;
    EXPECT_EQ(b->BindChannel(0x4002, {own, port}).ErrorCode(), 403) << port;
  }
}

TEST_F(TurnServerTest, QuotaPerOwnerWhateverTheExpiryAndCapacity) {
  Config config = TimedConfig(4);
  config.max_allocations_per_owner = 2;
  config.max_allocations = 3;
  Start(std::move(config));
  std::vector<std::unique_ptr<Client>> clients;
  auto allocate = [&](const std::string& user) {
    clients.push_back(TimedClient(user));
    Reply r = clients.back()->Allocate();
    return r.m.GetClass() == Class::kSuccess ? 200 : r.ErrorCode();
  };
  auto refused = [](limits::Refusal r) { return limits::RefusedCount(r); };
  const uint64_t per_key = refused(limits::Refusal::kTurnAllocationsPerKey);
  const uint64_t total = refused(limits::Refusal::kTurnAllocations);
  EXPECT_EQ(allocate(Credential(100, "alice")), 200);
  EXPECT_EQ(allocate(Credential(200, "alice")), 200);
  EXPECT_EQ(allocate(Credential(300, "alice")), 486);  // a third expiry is still alice
  EXPECT_EQ(allocate(Credential(100, "bob")), 200);
  EXPECT_EQ(allocate(Credential(200, "bob")), 508);  // in total
  EXPECT_EQ(refused(limits::Refusal::kTurnAllocationsPerKey), per_key + 1);
  EXPECT_EQ(refused(limits::Refusal::kTurnAllocations), total + 1);
  ASSERT_EQ(clients[0]->Refresh(0).m.GetClass(), Class::kSuccess);
  EXPECT_EQ(allocate(Credential(400, "alice")), 200);  // room again
  EXPECT_EQ(server_->Allocations(), 3u);
}

// An allocation lives by its own lifetime: its credential may expire under
// it. Requests on it are taken with the credential that made it or with
// any live credential of the same owner, never another owner's.
TEST_F(TurnServerTest, AllocationOutlivesItsCredential) {
  Start(TimedConfig());
  const std::string made_with = Credential(300, "alice");
  const std::string unused = Credential(100, "alice");  // never presented to the allocation
  auto c = TimedClient(made_with);
  ASSERT_EQ(c->Allocate().m.GetClass(), Class::kSuccess);
  ASSERT_EQ(c->Refresh(3600).m.GetLifetime(), 3600u);
  Socket peer;
  clock_.Advance(std::chrono::seconds(400));
  c->Challenge();  // a fresh nonce; the credential has expired

  // A new allocation still needs a live credential.
  EXPECT_EQ(TimedClient(made_with)->Allocate().ErrorCode(), 401);

  const std::string fresh = Credential(300, "alice");
  const std::string other_owner = Credential(300, "bob");
  struct Case {
    std::string what, user;
    int code;  // 0: accepted
  };
  const Case cases[] = {
      {"the expired credential that made it", made_with, 0},
      {"a fresh credential of the same owner", fresh, 0},
      {"an expired credential it never saw", unused, 401},
      {"another owner's fresh credential", other_owner, 441},
  };
  for (const Case& k : cases) {
    c->Use(k.user, "pw:" + k.user);
    EXPECT_EQ(c->Refresh(3600).ErrorCode(), k.code) << k.what;
    EXPECT_EQ(c->Permit(peer.Local()).ErrorCode(), k.code) << k.what;
    EXPECT_EQ(c->BindChannel(0x4000, peer.Local()).ErrorCode(), k.code) << k.what;
  }
  EXPECT_EQ(server_->Allocations(), 1u);

  // Media still flows, and a credential the allocation took while it was
  // live keeps working after it expires too.
  c->SendChannelData(0x4000, "still relayed");
  auto got = peer.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(AsText(*got), "still relayed");
  clock_.Advance(std::chrono::seconds(400));
  c->Challenge();
  c->Use(fresh, "pw:" + fresh);
  EXPECT_EQ(c->Refresh(600).m.GetLifetime(), 600u);

  // Its own lifetime ends it.
  clock_.Advance(std::chrono::seconds(601));
  EXPECT_TRUE(testing::WaitFor([&] { return server_->Allocations() == 0; }));
  c->Challenge();
  EXPECT_EQ(c->Refresh(600).ErrorCode(), 401);  // nothing remembers the credential now
}

}  // namespace
}  // namespace kestrune::turnserver
