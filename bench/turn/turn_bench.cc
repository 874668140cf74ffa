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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/stun/stun.h"
#include "lib/turnserver/server.h"
#include "tests/support/turn_client.h"

using namespace kestrune;
using Steady = std::chrono::steady_clock;

namespace {

constexpr size_t kPayload = 172;
constexpr int kWindow = 64;
constexpr uint16_t kChannel = 0x4000;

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
  testing::UdpSocket sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Rate {
  double per_second = 0;
  long lost = 0;
};

// Keeps kWindow datagrams built by `make` in flight to `to` for `seconds`;
// `echo` says whether a received datagram is one of ours coming back.
template <class Make, class Echo>
Rate Pump(testing::UdpSocket& sock, uint16_t to, double seconds, Make make, Echo echo) {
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
  cfg.peers.allow_loopback = true;
  cfg.password = [](std::string_view, std::string_view) { return std::optional<std::string>("pass"); };
  auto server = turnserver::Server::Create(io, std::move(cfg));
  if (!server) {
    std::fprintf(stderr, "turn server: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::thread io_thread([&io] { io.run(); });

  EchoPeer peer;
  testing::TurnClient client((*server)->Port(), "bench", "pass");
  if (testing::ErrorCodeOf(client.Allocate()) != 0 || testing::ErrorCodeOf(client.CreatePermission(peer.Port())) != 0 ||
      testing::ErrorCodeOf(client.ChannelBind(kChannel, peer.Port())) != 0) {
    std::fprintf(stderr, "allocation, permission or channel binding failed\n");
    (*server)->Close();
    work.reset();
    io_thread.join();
    return 1;
  }

  const Bytes payload(kPayload, 0x5a);
  const Rate channel = Pump(
      client.Socket(), client.ServerPort(), seconds,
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
      client.Socket(), client.ServerPort(), seconds,
      [&] {
        return std::move(stun::Builder(stun::Class::kIndication, stun::method::kSend, stun::TransactionId{})
                             .AddXorAddress(stun::attr::kXorPeerAddress, testing::LoopbackEndpoint(unbound.Port()))
                             .Add(stun::attr::kData, payload))
            .Take();
      },
      [](const Bytes& got) {
        auto m = stun::Message::Parse(got);
        return m && m->GetClass() == stun::Class::kIndication && m->Method() == stun::method::kData;
      });
  testing::UdpSocket bare_sock;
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
