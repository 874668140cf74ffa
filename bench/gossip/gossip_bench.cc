// One topic among N hosts on loopback, all in this process.
//
//   gossip_bench [--quick | --full] [--nodes N] [--messages M] [--size S]
//
// Every host dials a few random others (a ring keeps them connected) and
// joins the topic; once every mesh has formed, host 0 publishes M messages
// of S bytes, never more than a window ahead of the slowest receiver. It
// reports messages per second delivered to all N-1 others and the p50/p99
// delivery latency, then the latency of messages sent one at a time. The
// baseline of the same run: host 0 writes the same messages over one raw
// stream to each other host (a direct fan-out, no mesh, no signatures),
// under the same window.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/p2p/host.h"
#include "lib/pubsub/pubsub.h"

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRawProtocol = "/bench/raw/1.0.0";
constexpr const char* kTopic = "bench";
constexpr int kWindow = 64;
constexpr int kIdleMessages = 200;

using Steady = std::chrono::steady_clock;

int64_t NowNs() { return Steady::now().time_since_epoch().count(); }

Bytes Payload(int64_t index, size_t size) {
  Bytes b(std::max<size_t>(size, 16), 0x5a);
  const int64_t t = NowNs();
  std::memcpy(b.data(), &t, 8);
  std::memcpy(b.data() + 8, &index, 8);
  return b;
}

// What one receiver saw: messages counted, latencies in microseconds.
struct Receiver {
  std::atomic<int64_t> got{0};
  std::mutex mu;
  std::vector<double> latency_us;
  void Record(ByteView data) {
    if (data.size() < 16) return;
    int64_t t = 0;
    std::memcpy(&t, data.data(), 8);
    {
      std::lock_guard lock(mu);
      latency_us.push_back(static_cast<double>(NowNs() - t) / 1000.0);
    }
    got.fetch_add(1);
  }
  void Reset() {
    std::lock_guard lock(mu);
    latency_us.clear();
    got = 0;
  }
};

struct Member {
  std::unique_ptr<p2p::Host> host;
  std::unique_ptr<pubsub::Router> router;
  std::shared_ptr<pubsub::Topic> topic;
  std::shared_ptr<pubsub::Subscription> sub;
  std::unique_ptr<Receiver> rx = std::make_unique<Receiver>();
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())) - 1));
  return v[i];
}

int64_t SlowestReceiver(const std::vector<Member>& net) {
  int64_t low = INT64_MAX;
  for (size_t i = 1; i < net.size(); ++i) low = std::min(low, net[i].rx->got.load());
  return low;
}

p2p::Task<void> Pause() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 200us);
  co_await t.async_wait(boost::asio::use_awaitable);
}

struct Figures {
  double msgs_per_s = 0, p50_ms = 0, p99_ms = 0;
  bool complete = false;
};

// Runs `send(i)` for i in [0, messages), at most `window` messages ahead of
// the slowest receiver, then waits for everything to arrive.
template <class Send>
Figures Drive(std::vector<Member>& net, int messages, int window, Send send) {
  for (auto& m : net) m.rx->Reset();
  const auto start = Steady::now();
  net[0].host->RunBlocking([&]() -> p2p::Task<void> {
    for (int i = 0; i < messages; ++i) {
      while (SlowestReceiver(net) < i - window + 1) co_await Pause();
      co_await send(i);
    }
    const auto give_up = Steady::now() + 60s;
    while (SlowestReceiver(net) < messages && Steady::now() < give_up) co_await Pause();
  });
  Figures f;
  const double secs = std::chrono::duration<double>(Steady::now() - start).count();
  f.complete = SlowestReceiver(net) >= messages;
  f.msgs_per_s = messages / secs;
  std::vector<double> all;
  for (size_t i = 1; i < net.size(); ++i) {
    std::lock_guard lock(net[i].rx->mu);
    all.insert(all.end(), net[i].rx->latency_us.begin(), net[i].rx->latency_us.end());
  }
  f.p50_ms = Percentile(all, 0.5) / 1000.0;
  f.p99_ms = Percentile(all, 0.99) / 1000.0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 20, messages = 2000, degree = 8;
  size_t size = 256;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick")) {
      nodes = 20;
    } else if (!std::strcmp(argv[i], "--full")) {
      nodes = 100;
    } else if (!std::strcmp(argv[i], "--nodes") && i + 1 < argc) {
      nodes = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--messages") && i + 1 < argc) {
      messages = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
      size = static_cast<size_t>(std::atoll(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--quick | --full] [--nodes N] [--messages M] [--size S]\n", argv[0]);
      return 2;
    }
  }
  if (nodes < 2 || messages < 1 || size < 16) return 2;

  std::mt19937 rng(12345);
  std::vector<Member> net(static_cast<size_t>(nodes));
  for (auto& m : net) {
    p2p::HostConfig hc;
    hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    hc.threads = 1;
    hc.max_connections = 4096;
    auto host = p2p::Host::Create(std::move(hc));
    if (!host) {
      std::fprintf(stderr, "host: %s\n", host.error().Text().c_str());
      return 1;
    }
    m.host = std::move(*host);
    auto router = pubsub::Router::Create(*m.host);
    if (!router) return 1;
    m.router = std::move(*router);
    Receiver* rx = m.rx.get();
    m.host->SetStreamHandler(kRawProtocol, [rx](p2p::Stream s) -> p2p::Task<void> {
      for (;;) {
        auto len = co_await s.ReadFull(4);
        if (!len) co_return;
        uint32_t n = 0;
        std::memcpy(&n, len->data(), 4);
        auto body = co_await s.ReadFull(n);
        if (!body) co_return;
        rx->Record(*body);
      }
    });
  }
  auto dial = [&](Member& from, Member& to) {
    from.host->RunBlocking([&]() -> p2p::Task<void> {
      p2p::AddrInfo info{to.host->ID(), to.host->Addrs()};
      Status st = co_await from.host->Connect(std::move(info), 10s);
      if (!st) std::fprintf(stderr, "dial: %s\n", st.error().Text().c_str());
    });
  };
  for (int i = 0; i < nodes; ++i) {
    dial(net[i], net[(i + 1) % nodes]);
    for (int k = 1; k < degree / 2; ++k) {
      int j = std::uniform_int_distribution<int>(0, nodes - 1)(rng);
      if (j != i) dial(net[i], net[j]);
    }
  }
  for (auto& m : net) {
    auto topic = m.router->Join(kTopic);
    if (!topic) return 1;
    m.topic = std::move(*topic);
    auto sub = m.topic->Subscribe();
    if (!sub) return 1;
    m.sub = std::move(*sub);
    Receiver* rx = m.rx.get();
    const p2p::PeerId self = m.host->ID();
    m.host->Spawn([sub = m.sub, rx, self]() -> p2p::Task<void> {
      for (;;) {
        auto msg = co_await sub->Next();
        if (!msg) co_return;
        if (msg->from == self) continue;
        rx->Record(msg->data);
      }
    });
  }
  // Meshes form within a few heartbeats.
  const auto mesh_deadline = Steady::now() + 30s;
  auto meshed = [&] {
    for (auto& m : net) {
      if (m.router->MeshPeers(kTopic).empty()) return false;
    }
    return true;
  };
  while (!meshed() && Steady::now() < mesh_deadline) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(2s);
  size_t mesh_total = 0;
  for (auto& m : net) mesh_total += m.router->MeshPeers(kTopic).size();

  auto publish = [&](int i) -> p2p::Task<void> {
    Bytes data = Payload(i, size);
    Status st = co_await net[0].topic->Publish(std::move(data));
    if (!st) std::fprintf(stderr, "publish: %s\n", st.error().Text().c_str());
  };
  // Throughput with a window of messages in flight (its latency is mostly
  // the wait in that window), then the latency of one message at a time.
  Figures gossip = Drive(net, messages, kWindow, publish);
  Figures gossip_idle = Drive(net, kIdleMessages, 1, publish);
  const auto stats = net[0].router->Stats();

  // The baseline: one raw stream from host 0 to each other host.
  std::vector<p2p::Stream> streams;
  for (size_t i = 1; i < net.size(); ++i) {
    net[0].host->RunBlocking([&]() -> p2p::Task<void> {
      p2p::AddrInfo info{net[i].host->ID(), net[i].host->Addrs()};
      Status dialled = co_await net[0].host->Connect(std::move(info), 10s);
      if (!dialled) std::fprintf(stderr, "raw dial: %s\n", dialled.error().Text().c_str());
      std::vector<std::string> protos{kRawProtocol};
      auto s = co_await net[0].host->NewStream(net[i].host->ID(), std::move(protos), 10s);
      if (!s) {
        std::fprintf(stderr, "raw stream: %s\n", s.error().Text().c_str());
        co_return;
      }
      streams.push_back(std::move(*s));
    });
  }
  auto write_raw = [&](int i) -> p2p::Task<void> {
    Bytes data = Payload(i, size);
    Bytes frame(4 + data.size());
    const uint32_t n = static_cast<uint32_t>(data.size());
    std::memcpy(frame.data(), &n, 4);
    std::memcpy(frame.data() + 4, data.data(), data.size());
    for (auto& s : streams) (void)co_await s.Write(frame);
  };
  Figures raw = Drive(net, messages, kWindow, write_raw);
  Figures raw_idle = Drive(net, kIdleMessages, 1, write_raw);

  std::printf("nodes=%d messages=%d size=%zu mean-mesh=%.1f duplicates-at-publisher=%llu\n", nodes, messages, size,
              static_cast<double>(mesh_total) / nodes, static_cast<unsigned long long>(stats.duplicates));
  std::printf("gossip: %.0f msgs/s delivered to all, p50=%.2fms p99=%.2fms%s\n", gossip.msgs_per_s, gossip.p50_ms,
              gossip.p99_ms, gossip.complete ? "" : " (INCOMPLETE)");
  std::printf("raw:    %.0f msgs/s delivered to all, p50=%.2fms p99=%.2fms%s\n", raw.msgs_per_s, raw.p50_ms, raw.p99_ms,
              raw.complete ? "" : " (INCOMPLETE)");
  std::printf("gossip/raw throughput: %.2f\n", gossip.msgs_per_s / raw.msgs_per_s);
  std::printf("one at a time: gossip p50=%.2fms p99=%.2fms, raw p50=%.2fms p99=%.2fms\n", gossip_idle.p50_ms,
              gossip_idle.p99_ms, raw_idle.p50_ms, raw_idle.p99_ms);
  for (auto& s : streams) s.Reset();
  for (auto& m : net) m.router->Close();
  for (auto& m : net) (void)m.host->Close();
  return gossip.complete && raw.complete && gossip_idle.complete && raw_idle.complete ? 0 : 1;
}
