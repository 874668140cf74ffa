#include "lib/turnserver/server.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>

#include <map>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/base/test_wait.h"
#include "lib/limits/refusals.h"
#include "lib/stun/stun.h"

namespace kestrune::turnserver {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using stun::Builder;
using stun::Class;
using stun::Message;
namespace attr = stun::attr;
namespace method = stun::method;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// A blocking UDP socket on 127.0.0.1 whose reads give up after `timeout`.
struct Socket {
  asio::io_context io;
  udp::socket s{io, udp::endpoint(kLoopback, 0)};
  explicit Socket(std::chrono::milliseconds timeout = std::chrono::seconds(3)) { SetTimeout(timeout); }
  void SetTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  udp::endpoint Local() const { return s.local_endpoint(); }
  void SendTo(ByteView b, const udp::endpoint& to) { s.send_to(asio::buffer(b.data(), b.size()), to); }
  // The next datagram, or nullopt after the timeout.
  std::optional<Bytes> Receive(udp::endpoint* from = nullptr) {
    // recvfrom itself: Asio's blocking read would wait on past SO_RCVTIMEO.
    Bytes buf(65536);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const ssize_t n =
        ::recvfrom(s.native_handle(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&addr), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    if (from) *from = udp::endpoint(asio::ip::address_v4(ntohl(addr.sin_addr.s_addr)), ntohs(addr.sin_port));
    return buf;
  }
};

// A received STUN message that owns its bytes.
struct Reply {
  std::unique_ptr<Bytes> bytes;
  Message m;
  int ErrorCode() const { return m.GetClass() == Class::kError && m.GetErrorCode() ? m.GetErrorCode()->code : 0; }
};

std::optional<Reply> ParseOwned(Bytes b) {
  auto bytes = std::make_unique<Bytes>(std::move(b));
  auto m = Message::Parse(*bytes);
  if (!m) return std::nullopt;
  return Reply{std::move(bytes), *m};
}

// A TURN client made of our codec, one 5-tuple per instance.
class Client {
 public:
  Client(uint16_t server_port, std::string user, std::string password)
      : server_(kLoopback, server_port), user_(std::move(user)), password_(std::move(password)) {}

  // Signs the next requests with another credential.
  void Use(std::string user, std::string password) {
    user_ = std::move(user);
    password_ = std::move(password);
  }

  Socket sock;
  std::string nonce;
  std::string realm = "kestrune";

  stun::TransactionId NewTid() {
    stun::TransactionId t;
    for (auto& b : t) b = static_cast<uint8_t>(rng_());
    return t;
  }
  std::array<uint8_t, 16> Key() const { return stun::LongTermKey(user_, realm, password_); }

  // Sends `b` and waits for the response with its transaction id.
  Reply Exchange(const Builder& b) {
    sock.SendTo(b.Data(), server_);
    const auto tid = Message::Parse(b.Data())->Transaction();
    for (;;) {
      auto got = sock.Receive();
      if (!got) throw std::runtime_error("no response");
      auto r = ParseOwned(std::move(*got));
      if (r && r->m.Transaction() == tid && r->m.GetClass() != Class::kIndication) return std::move(*r);
    }
  }

  // An authenticated request; `add` puts the method's attributes in.
  template <class F>
  Reply Request(uint16_t m, F add, const stun::TransactionId* tid = nullptr) {
    Builder b(Class::kRequest, m, tid ? *tid : NewTid());
    add(b);
    b.AddText(attr::kUsername, user_).AddText(attr::kRealm, realm).AddText(attr::kNonce, nonce).AddIntegrity(Key());
    return Exchange(b);
  }

  // Learns realm and nonce from the 401 of an unauthenticated Allocate.
  Reply Challenge() {
    Builder b(Class::kRequest, method::kAllocate, NewTid());
    b.AddRequestedTransport(stun::kTransportUdp);
    Reply r = Exchange(b);
    if (auto n = r.m.GetText(attr::kNonce)) nonce = *n;
    return r;
  }

  Reply Allocate(const stun::TransactionId* tid = nullptr) {
    return Request(
        method::kAllocate, [](Builder& b) { b.AddRequestedTransport(stun::kTransportUdp); }, tid);
  }

  Reply Permit(const udp::endpoint& peer) {
    return Request(method::kCreatePermission, [&](Builder& b) {
      b.AddXorAddress(attr::kXorPeerAddress, {peer.address(), peer.port()});
    });
  }

  Reply BindChannel(uint16_t ch, const udp::endpoint& peer) {
    return Request(method::kChannelBind, [&](Builder& b) {
      b.AddChannelNumber(ch).AddXorAddress(attr::kXorPeerAddress, {peer.address(), peer.port()});
    });
  }

  Reply Refresh(uint32_t lifetime) {
    return Request(method::kRefresh, [&](Builder& b) { b.AddLifetime(lifetime); });
  }

  void Send(const udp::endpoint& peer, std::string_view data) {
    Builder b(Class::kIndication, method::kSend, NewTid());
    b.AddXorAddress(attr::kXorPeerAddress, {peer.address(), peer.port()}).AddText(attr::kData, data);
    sock.SendTo(b.Data(), server_);
  }

  void SendChannelData(uint16_t ch, std::string_view data) {
    Bytes out;
    stun::AppendChannelData(out, ch, AsBytes(data));
    sock.SendTo(out, server_);
  }

  const udp::endpoint& Server() const { return server_; }

 private:
  udp::endpoint server_;
  std::string user_;
  std::string password_;
  std::mt19937 rng_{std::random_device{}()};
};

// `n` consecutive UDP ports on 127.0.0.1 that were free a moment ago.
uint16_t FreeUdpRange(int n) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto base = static_cast<uint16_t>(40000 + rng() % 20000);
    asio::io_context io;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      udp::socket s(io);
      boost::system::error_code ec;
      s.open(udp::v4(), ec);
      s.bind(udp::endpoint(kLoopback, static_cast<uint16_t>(base + i)), ec);
      ok = !ec;
    }
    if (ok) return base;
  }
  throw std::runtime_error("no free UDP port range");
}

bool PortBindable(uint16_t port) {
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  s.bind(udp::endpoint(kLoopback, port), ec);
  return !ec;
}

class TurnServerTest : public ::testing::Test {
 protected:
  ~TurnServerTest() override {
    if (server_) server_->Close();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  Config BaseConfig(int ports = 8) {
    Config c;
    c.listen_host = "127.0.0.1";
    c.listen_port = 0;
    c.relay_host = "127.0.0.1";
    c.public_host = "127.0.0.1";
    c.min_port = FreeUdpRange(ports);
    c.max_port = static_cast<uint16_t>(c.min_port + ports - 1);
    c.password = [](std::string_view user, std::string_view realm) -> std::optional<std::string> {
      static const std::map<std::string, std::string, std::less<>> kUsers = {{"alice", "secret-a"},
                                                                             {"bob", "secret-b"}};
      auto it = kUsers.find(user);
      if (it == kUsers.end() || realm != "kestrune") return std::nullopt;
      return it->second;
    };
    c.peers.allow_loopback = true;
    c.sweep_interval = std::chrono::milliseconds(20);
    c.clock = &clock_;
    return c;
  }

  // Time-limited credentials "<expiry>:<name>", valid before the expiry on
  // the test clock, with the password "pw:" + username; owned by the name.
  Config TimedConfig(int ports = 8) {
    Config c = BaseConfig(ports);
    c.password = [this](std::string_view user, std::string_view) -> std::optional<std::string> {
      const size_t colon = user.find(':');
      if (colon == std::string_view::npos || std::stoll(std::string(user.substr(0, colon))) <= clock_.UnixSeconds()) {
        return std::nullopt;
      }
      return "pw:" + std::string(user);
    };
    c.owner = [](std::string_view user) { return std::string(user.substr(user.find(':') + 1)); };
    return c;
  }
  std::string Credential(int64_t valid_for, std::string_view name) const {
    return fmt::format("{}:{}", clock_.UnixSeconds() + valid_for, name);
  }
  std::unique_ptr<Client> TimedClient(const std::string& user) { return NewClient(user, "pw:" + user); }

  void Start(Config c) {
    auto s = Server::Create(io_, std::move(c));
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  std::unique_ptr<Client> NewClient(std::string user = "alice", std::string password = "secret-a") {
    auto c = std::make_unique<Client>(server_->Port(), std::move(user), std::move(password));
    c->Challenge();
    return c;
  }

  ManualClock clock_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<Server> server_;
};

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
  const udp::endpoint relay_ep(kLoopback, relayed->port);

  // Without a permission nothing gets through; the peer's first datagram is
  // the one sent after CreatePermission.
  client.Send(peer_ep, "before permission");
  Reply perm = client.Permit(peer_ep);
  ASSERT_EQ(perm.m.GetClass(), Class::kSuccess) << perm.ErrorCode();
  EXPECT_TRUE(perm.m.CheckIntegrity(client.Key()));
  client.Send(peer_ep, "hello");
  udp::endpoint from;
  auto got = peer.Receive(&from);
  ASSERT_TRUE(got);
  EXPECT_EQ(AsText(*got), "hello");
  EXPECT_EQ(from, relay_ep);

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
  peer.SendTo(AsBytes("back"), relay_ep);
  auto cd_bytes = client.sock.Receive();
  ASSERT_TRUE(cd_bytes);
  auto cd = stun::ParseChannelData(*cd_bytes);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x4001);
  EXPECT_EQ(AsText(cd->data), "back");

  Reply refreshed = client.Refresh(0);
  ASSERT_EQ(refreshed.m.GetClass(), Class::kSuccess) << refreshed.ErrorCode();
  EXPECT_EQ(refreshed.m.GetLifetime(), 0u);
  EXPECT_EQ(server_->Allocations(), 0u);
  EXPECT_TRUE(PortBindable(relayed->port));  // the relay socket is closed
  EXPECT_EQ(client.Refresh(600).ErrorCode(), 437);
  // The peer saw nothing but the three payloads above.
  peer.SetTimeout(std::chrono::milliseconds(100));
  EXPECT_FALSE(peer.Receive());
}

TEST_F(TurnServerTest, AuthenticationAndAllocateErrors) {
  Start(BaseConfig());
  // Wrong password, unknown user: 401 with a fresh nonce and no integrity.
  for (auto [user, password] : {std::pair{"alice", "wrong"}, std::pair{"mallory", "secret-a"}}) {
    auto c = NewClient(user, password);
    Reply r = c->Allocate();
    EXPECT_EQ(r.ErrorCode(), 401) << user;
    EXPECT_TRUE(r.m.GetText(attr::kNonce)) << user;
    EXPECT_FALSE(r.m.HasIntegrity()) << user;
  }

  // A nonce past its lifetime, or one we never issued: 438 with a new one.
  auto c = NewClient();
  clock_.Advance(std::chrono::seconds(601));
  Reply stale = c->Allocate();
  EXPECT_EQ(stale.ErrorCode(), 438);
  ASSERT_TRUE(stale.m.GetText(attr::kNonce));
  const std::string fresh(*stale.m.GetText(attr::kNonce));
  EXPECT_NE(fresh, c->nonce);
  c->nonce = "0000000000000000" + fresh.substr(16);
  EXPECT_EQ(c->Allocate().ErrorCode(), 438);
  c->nonce = fresh;

  // Integrity without a username: 400.
  Builder no_user(Class::kRequest, method::kAllocate, c->NewTid());
  no_user.AddRequestedTransport(stun::kTransportUdp).AddText(attr::kRealm, "kestrune").AddIntegrity(c->Key());
  EXPECT_EQ(c->Exchange(no_user).ErrorCode(), 400);

  struct Case {
    const char* what;
    std::function<void(Builder&)> add;
    int code;
  };
  const Case cases[] = {
      {"TCP transport", [](Builder& b) { b.AddRequestedTransport(6); }, 442},
      {"no transport", [](Builder&) {}, 400},
      {"DONT-FRAGMENT", [](Builder& b) { b.AddRequestedTransport(17).AddEmpty(attr::kDontFragment); }, 420},
      {"unknown reservation token",
       [](Builder& b) { b.AddRequestedTransport(17).Add(attr::kReservationToken, Bytes(8, 7)); }, 508},
      {"EVEN-PORT with a token",
       [](Builder& b) {
         b.AddRequestedTransport(17).Add(attr::kEvenPort, Bytes{0, 0, 0, 0}).Add(attr::kReservationToken, Bytes(8, 7));
       },
       400},
      {"IPv6 family",
       [](Builder& b) {
         b.AddRequestedTransport(17).Add(attr::kRequestedAddressFamily, Bytes{0x02, 0, 0, 0});
       },
       440},
  };
  for (const Case& k : cases) {
    Reply r = c->Request(method::kAllocate, k.add);
    EXPECT_EQ(r.ErrorCode(), k.code) << k.what;
    EXPECT_TRUE(r.m.CheckIntegrity(c->Key())) << k.what;  // authenticated errors carry integrity
    if (k.code == 420) {
      EXPECT_EQ(r.m.GetUnknownAttributes(), (std::vector<uint16_t>{attr::kDontFragment}));
    }
  }

  // One allocation per 5-tuple: a retransmission gets the same answer, a
  // new request 437.
  const auto tid = c->NewTid();
  Reply first = c->Allocate(&tid);
  ASSERT_EQ(first.m.GetClass(), Class::kSuccess);
  Reply again = c->Allocate(&tid);
  ASSERT_EQ(again.m.GetClass(), Class::kSuccess);
  EXPECT_EQ(again.m.GetXorAddress(attr::kXorRelayedAddress), first.m.GetXorAddress(attr::kXorRelayedAddress));
  EXPECT_EQ(c->Allocate().ErrorCode(), 437);
  EXPECT_EQ(server_->Allocations(), 1u);

  // Another user on the same 5-tuple may not touch the allocation.
  Builder refresh(Class::kRequest, method::kRefresh, c->NewTid());
  refresh.AddLifetime(0)
      .AddText(attr::kUsername, "bob")
      .AddText(attr::kRealm, "kestrune")
      .AddText(attr::kNonce, c->nonce);
  refresh.AddIntegrity(stun::LongTermKey("bob", "kestrune", "secret-b"));
  EXPECT_EQ(c->Exchange(refresh).ErrorCode(), 441);
  EXPECT_EQ(server_->Allocations(), 1u);
}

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
  config.max_allocations = 4;
  Start(std::move(config));
  auto rtp = NewClient();
  auto rtcp = NewClient();
  Reply first = rtp->Request(method::kAllocate, [](Builder& b) {
    b.AddRequestedTransport(17).Add(attr::kEvenPort, Bytes{0x80, 0, 0, 0});
  });
  ASSERT_EQ(first.m.GetClass(), Class::kSuccess) << first.ErrorCode();
  const uint16_t even = first.m.GetXorAddress(attr::kXorRelayedAddress)->port;
  EXPECT_EQ(even % 2, 0);
  auto token = first.m.Find(attr::kReservationToken);
  ASSERT_TRUE(token);
  EXPECT_FALSE(PortBindable(even + 1));  // held by the reservation
  const Bytes token_bytes(token->begin(), token->end());
  Reply second = rtcp->Request(
      method::kAllocate, [&](Builder& b) { b.AddRequestedTransport(17).Add(attr::kReservationToken, token_bytes); });
  ASSERT_EQ(second.m.GetClass(), Class::kSuccess) << second.ErrorCode();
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
  clock_.Advance(std::chrono::seconds(31));
  EXPECT_TRUE(testing::WaitFor([&] { return PortBindable(kept); }));
  EXPECT_EQ(fourth->Allocate().m.GetClass(), Class::kSuccess);
}

TEST_F(TurnServerTest, LifetimesExpireAndAreSwept) {
  Start(BaseConfig());
  auto c = NewClient();
  Reply alloc = c->Allocate();
  ASSERT_EQ(alloc.m.GetClass(), Class::kSuccess);
  const uint16_t relay_port = alloc.m.GetXorAddress(attr::kXorRelayedAddress)->port;
  EXPECT_EQ(c->Refresh(7200).m.GetLifetime(), 3600u);  // capped at the maximum
  EXPECT_EQ(c->Refresh(60).m.GetLifetime(), 600u);     // raised to the default
  EXPECT_EQ(c->Request(method::kRefresh,
                       [](Builder& b) {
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
  EXPECT_EQ(c->Refresh(600).ErrorCode(), 437);
}

TEST(TurnServerConfig, ErrorsComeBackFromCreate) {
  asio::io_context io;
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
  taken.listen_port = (*ok)->Port();
  auto busy = Server::Create(io, std::move(taken));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text().rfind("listen UDP: ", 0), 0u) << busy.error().Text();
  io.stop();  // never run: Close() then closes the sockets itself
}

}  // namespace
}  // namespace kestrune::turnserver
