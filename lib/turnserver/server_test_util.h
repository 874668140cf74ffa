/*
 * Runs a real server on two threads and talks to it through blocking loopback sockets, so a test
 * reads as a plain sequence of requests and answers. A test adjusts the Config from BaseConfig or
 * TimedConfig, passes it to Start, and then makes clients, whose first exchange is the Challenge
 * that supplies the nonce for signed requests. Lifetimes follow a manual clock shared by the
 * server and the credential callbacks, while socket timeouts and the server's sweep run in real
 * time; effects of expiry therefore have to be polled for.
 */
#pragma once

// A TURN client made of our own codec and a fixture running the server on
// loopback, shared by the server's suites.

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

namespace kestrune::turnserver::servertest {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using stun::Builder;
using stun::Class;
using stun::Message;
namespace attr = stun::attr;
namespace method = stun::method;

inline const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// A blocking UDP socket on 127.0.0.1 whose reads give up after `timeout`.
struct Socket {
  // Declared before the socket that is built on it, and so destroyed after it. It is never run, as
  // the calls here are all blocking.
  asio::io_context io;
  udp::socket s{io, udp::endpoint(kLoopback, 0)};
  explicit Socket(std::chrono::milliseconds timeout = std::chrono::seconds(3)) { SetTimeout(timeout); }
  void SetTimeout(std::chrono::milliseconds t) {
    // Split into seconds and microseconds: 1500 ms gives 1 and 500000. A timeout of zero would
    // mean waiting forever, not returning at once.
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
    // A timeout ends here as well as a real error; the caller cannot tell them apart.
    if (n < 0) return std::nullopt;
    // An empty datagram gives an empty buffer, which is distinct from nullopt.
    buf.resize(static_cast<size_t>(n));
    if (from) *from = udp::endpoint(asio::ip::address_v4(ntohl(addr.sin_addr.s_addr)), ntohs(addr.sin_port));
    return buf;
  }
};

// A received STUN message that owns its bytes.
struct Reply {
  // On the heap so that the buffer m was parsed from stays in place when the Reply is moved.
  std::unique_ptr<Bytes> bytes;
  Message m;
  // 0 stands for a response that is not an error, or an error without a code, so tests can use 0
  // for "accepted".
  int ErrorCode() const { return m.GetClass() == Class::kError && m.GetErrorCode() ? m.GetErrorCode()->code : 0; }
};

// Moves the bytes to their final place before parsing them. Returns nullopt for anything that is
// not a STUN message, such as ChannelData.
inline std::optional<Reply> ParseOwned(Bytes b) {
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
    // The socket and nonce stay, so the next requests come from the same 5-tuple and reach the
    // same allocation under another name.
    user_ = std::move(user);
    password_ = std::move(password);
  }

  Socket sock;
  std::string nonce;
  // Matches the default of Config::realm. Challenge stores only the nonce, so a server with
  // another realm needs this set by hand.
  std::string realm = "kestrune";

  stun::TransactionId NewTid() {
    stun::TransactionId t;
    for (auto& b : t) b = static_cast<uint8_t>(rng_());
    return t;
  }
  // Computed anew on each call, so a change of user, password or realm takes effect at once.
  std::array<uint8_t, 16> Key() const { return stun::LongTermKey(user_, realm, password_); }

  // Sends `b` and waits for the response with its transaction id.
  Reply Exchange(const Builder& b) {
    sock.SendTo(b.Data(), server_);
    const auto tid = Message::Parse(b.Data())->Transaction();
    for (;;) {
      auto got = sock.Receive();
      if (!got) throw std::runtime_error("no response");
      auto r = ParseOwned(std::move(*got));
      // Whatever does not match is discarded, not queued: a Data indication that arrives during an
      // exchange is lost to the test. The socket timeout starts again with each datagram.
      if (r && r->m.Transaction() == tid && r->m.GetClass() != Class::kIndication) return std::move(*r);
    }
  }

  // An authenticated request; `add` puts the method's attributes in.
  template <class F>
  Reply Request(uint16_t m, F add, const stun::TransactionId* tid = nullptr) {
    Builder b(Class::kRequest, m, tid ? *tid : NewTid());
    add(b);
    // The integrity goes last because it covers only the attributes before it.
    b.AddText(attr::kUsername, user_).AddText(attr::kRealm, realm).AddText(attr::kNonce, nonce).AddIntegrity(Key());
    return Exchange(b);
  }

  // Learns realm and nonce from the 401 of an unauthenticated Allocate.
  Reply Challenge() {
    Builder b(Class::kRequest, method::kAllocate, NewTid());
    b.AddRequestedTransport(stun::kTransportUdp);
    Reply r = Exchange(b);
    // A reply without a nonce leaves the old one in place.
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
    // Indications carry no credentials and get no answer, so a dropped one shows only in the
    // peer's silence.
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
inline uint16_t FreeUdpRange(int n) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Bases run from 40000 to 59999, which leaves room above for small ranges within 65535.
    const auto base = static_cast<uint16_t>(40000 + rng() % 20000);
    asio::io_context io;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      // Each probe socket closes at the end of its round, so the range is free again on return but
      // not held; another process could still take a port before the server binds it.
      udp::socket s(io);
      boost::system::error_code ec;
      s.open(udp::v4(), ec);
      // Overwrites the error of open, which loses nothing: binding a socket that failed to open
      // fails too.
      s.bind(udp::endpoint(kLoopback, static_cast<uint16_t>(base + i)), ec);
      ok = !ec;
    }
    if (ok) return base;
  }
  throw std::runtime_error("no free UDP port range");
}

// Binds the port and releases it on return; false while a relay or reservation socket of the
// server holds it.
inline bool PortBindable(uint16_t port) {
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  s.bind(udp::endpoint(kLoopback, port), ec);
  return !ec;
}

class TurnServerTest : public ::testing::Test {
 protected:
  // Close comes first, while the threads still run io_, because it waits for work on the server's
  // strand. The threads are joined before the members they use are destroyed. If Start failed,
  // there is no server to close and no thread to join.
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
    // The range is inclusive: 8 ports from 45000 end at 45007.
    c.max_port = static_cast<uint16_t>(c.min_port + ports - 1);
    c.password = [](std::string_view user, std::string_view realm) -> std::optional<std::string> {
      static const std::map<std::string, std::string, std::less<>> kUsers = {{"alice", "secret-a"},
                                                                             {"bob", "secret-b"}};
      auto it = kUsers.find(user);
      if (it == kUsers.end() || realm != "kestrune") return std::nullopt;
      return it->second;
    };
    c.peers.allow_loopback = true;
    // Short in real time, so that tests see the effect of an advanced clock soon.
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
      // A credential is refused from the very second of its expiry. The colon is checked first, so
      // stoll only sees the part before it, which must be a number.
      if (colon == std::string_view::npos || std::stoll(std::string(user.substr(0, colon))) <= clock_.UnixSeconds()) {
        return std::nullopt;
      }
      return "pw:" + std::string(user);
    };
    // "1300:alice" belongs to "alice". Without a colon, npos + 1 wraps to 0 and the whole name is
    // the owner.
    c.owner = [](std::string_view user) { return std::string(user.substr(user.find(':') + 1)); };
    return c;
  }
  std::string Credential(int64_t valid_for, std::string_view name) const {
    // With the clock at 1000, 300 and "alice" give "1300:alice".
    return fmt::format("{}:{}", clock_.UnixSeconds() + valid_for, name);
  }
  std::unique_ptr<Client> TimedClient(const std::string& user) { return NewClient(user, "pw:" + user); }

  void Start(Config c) {
    auto s = Server::Create(io_, std::move(c));
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    // Two threads, so handlers would really overlap if the server did not keep them on its strand.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  std::unique_ptr<Client> NewClient(std::string user = "alice", std::string password = "secret-a") {
    // Needs a started server for its port. The nonce fetched here ages with clock_, so tests that
    // advance it far must call Challenge again.
    auto c = std::make_unique<Client>(server_->Port(), std::move(user), std::move(password));
    c->Challenge();
    return c;
  }

  // Declared first so that it outlives the server, which holds a pointer to it.
  ManualClock clock_;
  asio::io_context io_;
  // Keeps io_.run() from returning when the server has nothing pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<Server> server_;
};

}  // namespace kestrune::turnserver::servertest
