// The server on loopback: relaying, authentication and allocation errors,
// port reservations, lifetimes and configuration.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/base/test_wait.h"
#include "lib/limits/refusals.h"
#include "lib/turnserver/server_test_util.h"

namespace kestrune::turnserver {
namespace {

using namespace servertest;

// Walks one allocation through its whole life, and each step needs the state the one before it
// left: challenge, allocate, permission, channel, then deletion. The client is built directly,
// since NewClient would already have run the Challenge whose 401 is checked here.
TEST_F(TurnServerTest, RelaysBothWaysThroughIndicationsAndChannels) {
  Config config = BaseConfig();
  const uint16_t min_port = config.min_port, max_port = config.max_port;
  Start(std::move(config));
  Client client(server_->Port(), "alice", "secret-a");
  Socket peer;
  const udp::endpoint peer_ep = peer.Local();

  // Plain STUN first: a Binding request needs no credentials.
  Builder binding(Class::kRequest, method::kBinding, client.NewTid());
  Reply mapped = client.Exchange(binding);
  EXPECT_EQ(mapped.m.GetClass(), Class::kSuccess);
  // On loopback nothing rewrites addresses, so the address the server saw must equal the client
  // socket's own.
  EXPECT_EQ(mapped.m.GetXorAddress(attr::kXorMappedAddress), (stun::Endpoint{kLoopback, client.sock.Local().port()}));

  Reply challenge = client.Challenge();
  EXPECT_EQ(challenge.ErrorCode(), 401);
  EXPECT_EQ(challenge.m.GetText(attr::kRealm), "kestrune");
  EXPECT_FALSE(client.nonce.empty());
  EXPECT_FALSE(challenge.m.HasIntegrity());

  Reply alloc = client.Allocate();
  ASSERT_EQ(alloc.m.GetClass(), Class::kSuccess) << alloc.ErrorCode();
  EXPECT_TRUE(alloc.m.CheckIntegrity(client.Key()));
  EXPECT_TRUE(alloc.m.HasFingerprint());
  EXPECT_EQ(alloc.m.GetLifetime(), 600u);
  EXPECT_EQ(alloc.m.GetXorAddress(attr::kXorMappedAddress), (stun::Endpoint{kLoopback, client.sock.Local().port()}));
  auto relayed = alloc.m.GetXorAddress(attr::kXorRelayedAddress);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->ip, kLoopback);
  EXPECT_GE(relayed->port, min_port);
  EXPECT_LE(relayed->port, max_port);
  EXPECT_EQ(server_->Allocations(), 1u);
  // Peers send to this address and must see it as the source of whatever the client relays.
  const udp::endpoint relay_ep(kLoopback, relayed->port);

  // Without a permission nothing gets through; the peer's first datagram is
  // the one sent after CreatePermission.
  client.Send(peer_ep, "before permission");
  Reply perm = client.Permit(peer_ep);
  ASSERT_EQ(perm.m.GetClass(), Class::kSuccess) << perm.ErrorCode();
  EXPECT_TRUE(perm.m.CheckIntegrity(client.Key()));
  // An unanswered Send would look the same whether it was dropped or relayed, so the proof is the
  // order: had the first one passed, Receive below would return "before permission" instead of
  // "hello".
  client.Send(peer_ep, "hello");
  udp::endpoint from;
  auto got = peer.Receive(&from);
  ASSERT_TRUE(got);
  EXPECT_EQ(AsText(*got), "hello");
  EXPECT_EQ(from, relay_ep);

  // No channel is bound yet, so the peer's datagram reaches the client as a Data indication that
  // names the peer.
  peer.SendTo(AsBytes("world"), relay_ep);
  auto data_ind = client.sock.Receive();
  ASSERT_TRUE(data_ind);
  auto ind = ParseOwned(*data_ind);
  ASSERT_TRUE(ind);
  EXPECT_EQ(ind->m.GetClass(), Class::kIndication);
  EXPECT_EQ(ind->m.Method(), method::kData);
  EXPECT_EQ(ind->m.GetXorAddress(attr::kXorPeerAddress), (stun::Endpoint{kLoopback, peer_ep.port()}));
  EXPECT_EQ(ind->m.GetText(attr::kData), "world");

  Reply bound = client.BindChannel(0x4001, peer_ep);
  ASSERT_EQ(bound.m.GetClass(), Class::kSuccess) << bound.ErrorCode();
  client.SendChannelData(0x4001, "via channel");
  got = peer.Receive(&from);
  ASSERT_TRUE(got);
  EXPECT_EQ(AsText(*got), "via channel");
  EXPECT_EQ(from, relay_ep);
  client.SendChannelData(0x4002, "unbound channel");  // dropped
  // The same peer and direction as "world" above, but its channel is bound now, so the server
  // wraps the payload in ChannelData with number 0x4001 instead of an indication.
  peer.SendTo(AsBytes("back"), relay_ep);
  auto cd_bytes = client.sock.Receive();
  ASSERT_TRUE(cd_bytes);
  auto cd = stun::ParseChannelData(*cd_bytes);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x4001);
  EXPECT_EQ(AsText(cd->data), "back");

  // A Refresh with lifetime 0 deletes the allocation. The two checks after it do not poll, so they
  // rely on the server having dropped the allocation and closed its relay socket by the time the
  // answer arrives.
  Reply refreshed = client.Refresh(0);
  ASSERT_EQ(refreshed.m.GetClass(), Class::kSuccess) << refreshed.ErrorCode();
  EXPECT_EQ(refreshed.m.GetLifetime(), 0u);
  EXPECT_EQ(server_->Allocations(), 0u);
  EXPECT_TRUE(PortBindable(relayed->port));  // the relay socket is closed
  // The credential and nonce are still good; 437 says that this 5-tuple no longer has an
  // allocation to refresh.
  EXPECT_EQ(client.Refresh(600).ErrorCode(), 437);
  // The peer saw nothing but the three payloads above.
  peer.SetTimeout(std::chrono::milliseconds(100));
  // A relayed "unbound channel" would have been queued ahead of this read and would show up here.
  EXPECT_FALSE(peer.Receive());
}

// The cases share one server and mostly one client, so their order matters: the failing Allocates
// come before the first success, because a 5-tuple holds a single allocation and one that slipped
// through would turn that later success into 437.
TEST_F(TurnServerTest, AuthenticationAndAllocateErrors) {
  Start(BaseConfig());
  // Wrong password, unknown user: 401 with a fresh nonce and no integrity.
  for (auto [user, password] : {std::pair{"alice", "wrong"}, std::pair{"mallory", "secret-a"}}) {
    auto c = NewClient(user, password);
    // NewClient has already fetched a valid nonce, so the credential alone causes the 401.
    Reply r = c->Allocate();
    EXPECT_EQ(r.ErrorCode(), 401) << user;
    EXPECT_TRUE(r.m.GetText(attr::kNonce)) << user;
    EXPECT_FALSE(r.m.HasIntegrity()) << user;
  }

  // A nonce past its lifetime, or one we never issued: 438 with a new one.
  auto c = NewClient();
  // The client's nonce was issued at the old time, and 601 seconds puts it just past the default
  // nonce_lifetime of 600.
  clock_.Advance(std::chrono::seconds(601));
  Reply stale = c->Allocate();
  EXPECT_EQ(stale.ErrorCode(), 438);
  ASSERT_TRUE(stale.m.GetText(attr::kNonce));
  const std::string fresh(*stale.m.GetText(attr::kNonce));
  EXPECT_NE(fresh, c->nonce);
  // Keeps the length and tail of a real nonce but overwrites its first 16 characters, giving one
  // with the right form that the server did not issue. The nonce must have at least 16 characters,
  // or substr throws.
  c->nonce = "0000000000000000" + fresh.substr(16);
  EXPECT_EQ(c->Allocate().ErrorCode(), 438);
  c->nonce = fresh;

  // Integrity without a username: 400.
  Builder no_user(Class::kRequest, method::kAllocate, c->NewTid());
  // Built by hand because Request always adds USERNAME. This one carries a realm and integrity,
  // but neither username nor nonce.
  no_user.AddRequestedTransport(stun::kTransportUdp).AddText(attr::kRealm, "kestrune").AddIntegrity(c->Key());
  EXPECT_EQ(c->Exchange(no_user).ErrorCode(), 400);

  struct Case {
    const char* what;
    std::function<void(Builder&)> add;
    int code;
  };
  // Each request is properly signed by alice, so authentication passes and the code comes from the
  // attributes that add puts in. Transport 6 is TCP and 17 is UDP, the one transport accepted
  // here.
  const Case cases[] = {
      {"TCP transport", [](Builder& b) { b.AddRequestedTransport(6); }, 442},
      {"no transport", [](Builder&) {}, 400},
      {"DONT-FRAGMENT", [](Builder& b) { b.AddRequestedTransport(17).AddEmpty(attr::kDontFragment); }, 420},
      {"unknown reservation token",
       [](Builder& b) { b.AddRequestedTransport(17).Add(attr::kReservationToken, Bytes(8, 7)); }, 508},
      {"EVEN-PORT with a token",
       [](Builder& b) {
         // The two contradict each other: EVEN-PORT asks for a newly chosen port, while the token
         // names one already reserved.
         b.AddRequestedTransport(17).Add(attr::kEvenPort, Bytes{0, 0, 0, 0}).Add(attr::kReservationToken, Bytes(8, 7));
       },
       400},
      {"IPv6 family",
       [](Builder& b) {
         // The first byte is the address family, where 0x02 means IPv6; the other three are
         // reserved.
         b.AddRequestedTransport(17).Add(attr::kRequestedAddressFamily, Bytes{0x02, 0, 0, 0});
       },
       440},
  };
  for (const Case& k : cases) {
    Reply r = c->Request(method::kAllocate, k.add);
    EXPECT_EQ(r.ErrorCode(), k.code) << k.what;
    EXPECT_TRUE(r.m.CheckIntegrity(c->Key())) << k.what;  // authenticated errors carry integrity
    if (k.code == 420) {
      // A 420 must also list the attributes that were not understood, here just the one the case
      // added.
      EXPECT_EQ(r.m.GetUnknownAttributes(), (std::vector<uint16_t>{attr::kDontFragment}));
    }
  }

  // One allocation per 5-tuple: a retransmission gets the same answer, a
  // new request 437.
  const auto tid = c->NewTid();
  // The transaction id is fixed by the caller so that the second Allocate is the same request to
  // the server, as when a client repeats itself after a lost answer.
  Reply first = c->Allocate(&tid);
  ASSERT_EQ(first.m.GetClass(), Class::kSuccess);
  Reply again = c->Allocate(&tid);
  ASSERT_EQ(again.m.GetClass(), Class::kSuccess);
  EXPECT_EQ(again.m.GetXorAddress(attr::kXorRelayedAddress), first.m.GetXorAddress(attr::kXorRelayedAddress));
  // Without a tid argument Allocate draws a new transaction id, which makes this a new request on
  // an occupied 5-tuple.
  EXPECT_EQ(c->Allocate().ErrorCode(), 437);
  EXPECT_EQ(server_->Allocations(), 1u);

  // Another user on the same 5-tuple may not touch the allocation.
  Builder refresh(Class::kRequest, method::kRefresh, c->NewTid());
  // Bob's credential is valid and the nonce is current, so the refusal is about who owns the
  // allocation: 441, not 401. Lifetime 0 would delete alice's allocation if it were accepted,
  // which the count afterwards rules out.
  refresh.AddLifetime(0)
      .AddText(attr::kUsername, "bob")
      .AddText(attr::kRealm, "kestrune")
      .AddText(attr::kNonce, c->nonce);
  refresh.AddIntegrity(stun::LongTermKey("bob", "kestrune", "secret-b"));
  EXPECT_EQ(c->Exchange(refresh).ErrorCode(), 441);
  EXPECT_EQ(server_->Allocations(), 1u);
}

// With one port, min_port equals max_port. Alice takes it, and bob, well within his quota and the
// total, finds no port left.
TEST_F(TurnServerTest, ExhaustedPortRangeAnswers508) {
  Config config = BaseConfig(1);
  const uint16_t only = config.min_port;
  Start(std::move(config));
  auto a = NewClient();
  auto b = NewClient("bob", "secret-b");
  ASSERT_EQ(a->Allocate().m.GetXorAddress(attr::kXorRelayedAddress)->port, only);
  EXPECT_EQ(b->Allocate().ErrorCode(), 508);
}

// EVEN-PORT with the R bit: an even port, and the next one kept for the
// Allocate that names the token (an RTP/RTCP pair). The kept port holds a
// socket, so it counts against the total until it is taken or expires.
TEST_F(TurnServerTest, EvenPortReservesTheNextPort) {
  Config config = BaseConfig(8);
  // Low enough that the total is what runs out, not the eight ports. The first pair uses two
  // slots: one allocation and one kept port, which the second client then takes over. The third
  // client's allocation and its kept port make four, so the fourth client is refused until that
  // reservation ends.
  config.max_allocations = 4;
  Start(std::move(config));
  auto rtp = NewClient();
  auto rtcp = NewClient();
  Reply first = rtp->Request(method::kAllocate, [](Builder& b) {
    // 0x80 sets the top bit of the first byte, the R bit, which asks for the next port to be
    // reserved as well.
    b.AddRequestedTransport(17).Add(attr::kEvenPort, Bytes{0x80, 0, 0, 0});
  });
  ASSERT_EQ(first.m.GetClass(), Class::kSuccess) << first.ErrorCode();
  const uint16_t even = first.m.GetXorAddress(attr::kXorRelayedAddress)->port;
  EXPECT_EQ(even % 2, 0);
  auto token = first.m.Find(attr::kReservationToken);
  ASSERT_TRUE(token);
  // The reservation holds a bound socket, not just a note of the number, so other programs cannot
  // take the port either.
  EXPECT_FALSE(PortBindable(even + 1));  // held by the reservation
  const Bytes token_bytes(token->begin(), token->end());
  Reply second = rtcp->Request(
      method::kAllocate, [&](Builder& b) { b.AddRequestedTransport(17).Add(attr::kReservationToken, token_bytes); });
  ASSERT_EQ(second.m.GetClass(), Class::kSuccess) << second.ErrorCode();
  // The token must lead to the kept port itself; any other port would break the even and odd pair.
  EXPECT_EQ(second.m.GetXorAddress(attr::kXorRelayedAddress)->port, even + 1);
  // A token is good once.
  auto third = NewClient("bob", "secret-b");
  EXPECT_EQ(third
                ->Request(method::kAllocate,
                          [&](Builder& b) { b.AddRequestedTransport(17).Add(attr::kReservationToken, token_bytes); })
                .ErrorCode(),
            508);
  // An unclaimed reservation ends after 30 seconds.
  Reply again = third->Request(method::kAllocate, [](Builder& b) {
    b.AddRequestedTransport(17).Add(attr::kEvenPort, Bytes{0x80, 0, 0, 0});
  });
  ASSERT_EQ(again.m.GetClass(), Class::kSuccess) << again.ErrorCode();
  const uint16_t kept = again.m.GetXorAddress(attr::kXorRelayedAddress)->port + 1;
  EXPECT_FALSE(PortBindable(kept));
  auto fourth = NewClient("bob", "secret-b");
  EXPECT_EQ(fourth->Allocate().ErrorCode(), 508);  // three allocations and a kept port
  // One second past the 30 of the reservation, yet far below the 600 of the allocations and of the
  // fourth client's nonce, so the kept port is all that goes.
  clock_.Advance(std::chrono::seconds(31));
  // Expiry is judged by the test clock, but the socket is closed by the server's periodic sweep,
  // so the test has to poll.
  EXPECT_TRUE(testing::WaitFor([&] { return PortBindable(kept); }));
  EXPECT_EQ(fourth->Allocate().m.GetClass(), Class::kSuccess);
}

// The last accepted Refresh leaves 600 seconds. The clock then moves 599, where the allocation
// must still stand, and 2 more, where it must be gone.
TEST_F(TurnServerTest, LifetimesExpireAndAreSwept) {
  Start(BaseConfig());
  auto c = NewClient();
  Reply alloc = c->Allocate();
  ASSERT_EQ(alloc.m.GetClass(), Class::kSuccess);
  const uint16_t relay_port = alloc.m.GetXorAddress(attr::kXorRelayedAddress)->port;
  // A requested lifetime is brought into the range from default_lifetime to max_lifetime: 7200
  // becomes 3600 and, below, 60 becomes 600. Zero is the exception, as it deletes.
  EXPECT_EQ(c->Refresh(7200).m.GetLifetime(), 3600u);  // capped at the maximum
  EXPECT_EQ(c->Refresh(60).m.GetLifetime(), 600u);     // raised to the default
  EXPECT_EQ(c->Request(method::kRefresh,
                       [](Builder& b) {
                         // Family 0x02 is IPv6, which does not match the relay address.
                         b.Add(attr::kRequestedAddressFamily, Bytes{0x02, 0, 0, 0});
                       })
                .ErrorCode(),
            443);  // the allocation is IPv4
  clock_.Advance(std::chrono::seconds(599));
  EXPECT_EQ(server_->Allocations(), 1u);
  c->Challenge();  // the nonce expired meanwhile
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(testing::WaitFor([&] { return server_->Allocations() == 0; }));
  EXPECT_TRUE(PortBindable(relay_port));
  // Needs the Challenge above: the first nonce would be 601 seconds old by now and the answer 438
  // instead of 437.
  EXPECT_EQ(c->Refresh(600).ErrorCode(), 437);
}

// Create reports its errors by return value before the io_context runs, so no fixture or thread is
// needed.
TEST(TurnServerConfig, ErrorsComeBackFromCreate) {
  asio::io_context io;
  // Valid as it stands, which the successful Create further down confirms; each case therefore
  // fails because of its single change. The public host is only announced, not bound, so it need
  // not belong to this machine.
  auto base = [] {
    Config c;
    c.listen_host = "127.0.0.1";
    c.listen_port = 0;
    c.public_host = "192.0.2.1";
    c.password = [](std::string_view, std::string_view) { return std::optional<std::string>("x"); };
    return c;
  };
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
  };
  const Case cases[] = {
      {"public host name", [](Config& c) { c.public_host = "turn.example.org"; }},
      {"public host empty", [](Config& c) { c.public_host = ""; }},
      {"public host IPv6", [](Config& c) { c.public_host = "2001:db8::1"; }},
      {"relay host name", [](Config& c) { c.relay_host = "localhost"; }},
      {"zero min port", [](Config& c) { c.min_port = 0; }},
      {"zero max port", [](Config& c) { c.max_port = 0; }},
      {"min above max", [](Config& c) { c.min_port = 50001, c.max_port = 50000; }},
      {"no password callback", [](Config& c) { c.password = nullptr; }},
      {"empty realm", [](Config& c) { c.realm = ""; }},
      {"zero quota", [](Config& c) { c.max_allocations_per_owner = 0; }},
  };
  for (const Case& k : cases) {
    Config c = base();
    k.change(c);
    auto s = Server::Create(io, std::move(c));
    ASSERT_FALSE(s) << k.what;
    EXPECT_TRUE(s.error().Is(kErrConfig)) << k.what << ": " << s.error().Text();
  }
  auto ok = Server::Create(io, base());
  ASSERT_TRUE(ok) << ok.error().Text();
  Config taken = base();
  // The first server must stay alive until the second Create, since its bound socket is what makes
  // the port busy.
  taken.listen_port = (*ok)->Port();
  auto busy = Server::Create(io, std::move(taken));
  ASSERT_FALSE(busy);
  // rfind from position 0 tests for a prefix; the cause after it comes from the system and varies.
  EXPECT_EQ(busy.error().Text().rfind("listen UDP: ", 0), 0u) << busy.error().Text();
  // The server is destroyed before io and its destructor calls Close(), which would otherwise wait
  // for a handler that no thread is there to run.
  io.stop();  // never run: Close() then closes the sockets itself
}

}  // namespace
}  // namespace kestrune::turnserver

