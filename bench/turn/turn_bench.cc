// Packets relayed through one TURN allocation beside a bare UDP echo on the
// same loopback, in the same run:
//
//   turn_bench [--quick]
//
// The TURN engine runs in this process on one thread of its own; a peer
// echoes every datagram it gets. The client keeps a window of 64 packets of
// 172 bytes (a voice frame with its RTP header) in flight and counts the
// echoes that come back per second:
//   - channel: ChannelData to the server, relayed to the peer and back;
//   - send:    Send indications out, Data indications back (to a second
//              peer, without a channel);
//   - bare:    the same datagrams straight to the echo peer (the baseline).
// Prints packets per second and each relay's ratio to the bare echo
// (target ≥ 0.5).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/stun/stun.h"
#include "lib/turnserver/server.h"

using namespace kestrune;
using Steady = std::chrono::steady_clock;

namespace {

constexpr size_t kPayload = 172;
constexpr int kWindow = 64;
constexpr uint16_t kChannel = 0x4000;

// A blocking UDP socket on 127.0.0.1 with a receive time limit.
class Udp {
 public:
  Udp() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int buf = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    SetTimeout(std::chrono::milliseconds(100));
  }
  ~Udp() { close(fd_); }
  void SetTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void SendTo(ByteView data, uint16_t port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram and the port it came from, or nothing within the limit.
  std::optional<std::pair<Bytes, uint16_t>> Recv() const {
    Bytes buf(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return std::make_pair(std::move(buf), ntohs(from.sin_port));
  }

 private:
  int fd_ = -1;
};

// Echoes every datagram to its sender until stopped.
class EchoPeer {
 public:
  EchoPeer() {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (auto got = sock_.Recv()) sock_.SendTo(got->first, got->second);
      }
    });
  }
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return sock_.Port(); }

 private:
  Udp sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

stun::TransactionId NewTid() {
  static std::mt19937_64 rng(42);
  stun::TransactionId t;
  for (auto& b : t) b = static_cast<uint8_t>(rng());
  return t;
}

stun::Endpoint Loopback(uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

// The TURN client's side of the set-up: an authenticated allocation with a
// permission and a channel for the peer.
struct Client {
  Udp sock;
  uint16_t server = 0;
  std::string user = "bench", realm, nonce;
  std::array<uint8_t, 16> key{};

  std::optional<stun::Message> Ask(stun::Builder b, Bytes& raw, bool sign = true) {
    if (sign) {
      b.AddText(stun::attr::kUsername, user).AddText(stun::attr::kRealm, realm).AddText(stun::attr::kNonce, nonce);
      b.AddIntegrity(key);
    }
    raw = std::move(b).Take();
    sock.SendTo(raw, server);
    for (int i = 0; i < 20; ++i) {
      auto got = sock.Recv();
      if (!got) continue;
      raw = std::move(got->first);
      auto m = stun::Message::Parse(raw);
      if (m) return std::move(*m);
    }
    return std::nullopt;
  }

  bool SetUp(uint16_t peer) {
    Bytes raw;
    auto first = Ask(std::move(stun::Builder(stun::Class::kRequest, stun::method::kAllocate, NewTid())
                                   .AddRequestedTransport(stun::kTransportUdp)),
                     raw, false);
    if (!first || !first->GetText(stun::attr::kRealm) || !first->GetText(stun::attr::kNonce)) return false;
    realm = std::string(*first->GetText(stun::attr::kRealm));
    nonce = std::string(*first->GetText(stun::attr::kNonce));
    key = stun::LongTermKey(user, realm, "pass");
    auto alloc = Ask(std::move(stun::Builder(stun::Class::kRequest, stun::method::kAllocate, NewTid())
                                   .AddRequestedTransport(stun::kTransportUdp)),
                     raw);
    if (!alloc || alloc->GetClass() != stun::Class::kSuccess) return false;
    auto perm = Ask(std::move(stun::Builder(stun::Class::kRequest, stun::method::kCreatePermission, NewTid())
                                  .AddXorAddress(stun::attr::kXorPeerAddress, Loopback(peer))),
                    raw);
    if (!perm || perm->GetClass() != stun::Class::kSuccess) return false;
    auto bind = Ask(std::move(stun::Builder(stun::Class::kRequest, stun::method::kChannelBind, NewTid())
                                  .AddChannelNumber(kChannel)
                                  .AddXorAddress(stun::attr::kXorPeerAddress, Loopback(peer))),
                    raw);
    return bind && bind->GetClass() == stun::Class::kSuccess;
  }
};

struct Rate {
  double per_second = 0;
  long lost = 0;
};

// Keeps kWindow datagrams built by `make` in flight to `to` for `seconds`;
// `echo` says whether a received datagram is one of ours coming back.
template <class Make, class Echo>
Rate Pump(Udp& sock, uint16_t to, double seconds, Make make, Echo echo) {
  const Bytes packet = make();
  long received = 0, lost = 0;
  int in_flight = 0;
  sock.SetTimeout(std::chrono::milliseconds(50));
  const auto start = Steady::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    while (in_flight < kWindow) {
      sock.SendTo(packet, to);
      ++in_flight;
    }
    auto got = sock.Recv();
    if (!got) {
      lost += in_flight;  // the window went quiet: count it lost and refill
      in_flight = 0;
    } else if (echo(got->first)) {
      ++received;
      --in_flight;
    }
    elapsed = std::chrono::duration<double>(Steady::now() - start).count();
  }
  // Drain what is still on its way.
  while (in_flight > 0 && sock.Recv()) --in_flight;
  return {received / elapsed, lost};
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const double seconds = quick ? 2.0 : 5.0;

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  turnserver::Config cfg;
  cfg.listen_host = "127.0.0.1";
  cfg.listen_port = 0;
  cfg.relay_host = "127.0.0.1";
  cfg.public_host = "127.0.0.1";
  cfg.min_port = 50100;
  cfg.max_port = 50199;
  cfg.allow_loopback_peers = true;
  cfg.password = [](std::string_view, std::string_view) { return std::optional<std::string>("pass"); };
  auto server = turnserver::Server::Create(io, std::move(cfg));
  if (!server) {
    std::fprintf(stderr, "turn server: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::thread io_thread([&io] { io.run(); });

  EchoPeer peer;
  Client client;
  client.server = (*server)->Port();
  if (!client.SetUp(peer.Port())) {
    std::fprintf(stderr, "allocation, permission or channel binding failed\n");
    (*server)->Close();
    work.reset();
    io_thread.join();
    return 1;
  }

  const Bytes payload(kPayload, 0x5a);
  const Rate channel = Pump(
      client.sock, client.server, seconds,
      [&] {
        Bytes out;
        stun::AppendChannelData(out, kChannel, payload);
        return out;
      },
      [](const Bytes& got) {
        auto cd = stun::ParseChannelData(got);
        return cd && cd->channel == kChannel && cd->data.size() == kPayload;
      });
  // A second peer on the same address (so the permission covers it) with
  // no channel: what it sends back comes as Data indications.
  EchoPeer unbound;
  const Rate send = Pump(
      client.sock, client.server, seconds,
      [&] {
        return std::move(stun::Builder(stun::Class::kIndication, stun::method::kSend, NewTid())
                             .AddXorAddress(stun::attr::kXorPeerAddress, Loopback(unbound.Port()))
                             .Add(stun::attr::kData, payload))
            .Take();
      },
      [](const Bytes& got) {
        auto m = stun::Message::Parse(got);
        return m && m->GetClass() == stun::Class::kIndication && m->Method() == stun::method::kData;
      });
  Udp bare_sock;
  const Rate bare = Pump(
      bare_sock, peer.Port(), seconds, [&] { return payload; },
      [](const Bytes& got) { return got.size() == kPayload; });

  std::printf("%-8s %14s %8s %8s\n", "path", "packets/s", "lost", "ratio");
  std::printf("%-8s %14.0f %8ld %8s\n", "bare", bare.per_second, bare.lost, "1.00");
  std::printf("%-8s %14.0f %8ld %8.2f\n", "channel", channel.per_second, channel.lost,
              channel.per_second / bare.per_second);
  std::printf("%-8s %14.0f %8ld %8.2f\n", "send", send.per_second, send.lost, send.per_second / bare.per_second);
  std::printf("target: channel and send ratio >= 0.5\n");

  (*server)->Close();
  work.reset();
  io_thread.join();
  return 0;
}
