// Lookups in a network of N DHT hosts on loopback, all in this process.
//
//   dht_bench [--quick | --full] [--nodes N] [--lookups L]
//
// Each host joins through one random earlier host and refreshes its table
// (a lookup of its own ID), as a node does after its bootstrap dial. Then
// L lookups run one after another, each from a random host for the ID of
// another random host; a lookup succeeds when that host comes back as the
// closest peer. Prints the success rate, median and p99 lookup time, and
// the requests one lookup sent beside the bound 3·α·log2(N) (α = 3).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/kad/dht.h"
#include "lib/p2p/host.h"

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

class AcceptAll final : public kad::Validator {
 public:
  Status Validate(std::string_view, ByteView) const override { return Ok(); }
  Result<size_t> Select(std::string_view, const std::vector<Bytes>&) const override { return size_t{0}; }
};

struct Member {
  std::unique_ptr<p2p::Host> host;
  std::unique_ptr<kad::Dht> dht;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())) - 1));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 50, lookups = 200;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick")) {
      nodes = 50;
    } else if (!std::strcmp(argv[i], "--full")) {
      nodes = 200;
      lookups = 400;
    } else if (!std::strcmp(argv[i], "--nodes") && i + 1 < argc) {
      nodes = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--lookups") && i + 1 < argc) {
      lookups = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--quick | --full] [--nodes N] [--lookups L]\n", argv[0]);
      return 2;
    }
  }
  if (nodes < 2 || lookups < 1) return 2;

  auto validator = std::make_shared<kad::NamespacedValidator>();
  validator->Add("b", std::make_shared<AcceptAll>());
  std::mt19937 rng(12345);
  std::vector<Member> net;
  const auto setup_start = std::chrono::steady_clock::now();
  for (int i = 0; i < nodes; ++i) {
    p2p::HostConfig hc;
    hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    hc.threads = 1;
    hc.max_connections = 4096;
    auto host = p2p::Host::Create(std::move(hc));
    if (!host) {
      std::fprintf(stderr, "host: %s\n", host.error().Text().c_str());
      return 1;
    }
    kad::Config kc;
    kc.validator = validator;
    kc.refresh_interval = std::chrono::hours(24);  // only the join refresh
    auto dht = kad::Dht::Create(**host, std::move(kc));
    if (!dht) return 1;
    Member m{std::move(*host), std::move(*dht)};
    if (i > 0) {
      Member& via = net[std::uniform_int_distribution<size_t>(0, net.size() - 1)(rng)];
      p2p::AddrInfo info{via.host->ID(), via.host->Addrs()};
      m.host->RunBlocking([&]() -> p2p::Task<void> {
        Status st = co_await m.host->Connect(std::move(info), 10s);
        if (!st) std::fprintf(stderr, "join dial: %s\n", st.error().Text().c_str());
      });
      // The join refresh: a lookup of our own ID.
      m.host->RunBlocking([&]() -> p2p::Task<void> {
        auto r = co_await m.dht->GetClosestPeers(Bytes(m.host->ID().Raw()), 30s);
        (void)r;
      });
    }
    net.push_back(std::move(m));
  }
  const double setup_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - setup_start).count();
  size_t table_total = 0;
  for (auto& m : net) table_total += m.dht->RoutingTablePeers().size();

  std::vector<double> ms;
  std::vector<double> msgs;
  int ok = 0;
  std::uniform_int_distribution<size_t> pick(0, net.size() - 1);
  for (int l = 0; l < lookups; ++l) {
    const size_t from = pick(rng);
    size_t to = pick(rng);
    while (to == from) to = pick(rng);
    Member& src = net[from];
    const p2p::PeerId target = net[to].host->ID();
    const uint64_t before = src.dht->GetStats().requests_sent;
    const auto t0 = std::chrono::steady_clock::now();
    bool found = false;
    src.host->RunBlocking([&]() -> p2p::Task<void> {
      auto r = co_await src.dht->GetClosestPeers(Bytes(target.Raw()), 30s);
      found = r && !r->empty() && r->front() == target;
    });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    msgs.push_back(static_cast<double>(src.dht->GetStats().requests_sent - before));
    if (found) ++ok;
  }
  double mean_msgs = 0;
  for (double m : msgs) mean_msgs += m;
  mean_msgs /= static_cast<double>(msgs.size());
  const double log2n = std::log2(static_cast<double>(nodes));
  const double bound = 3 * 3 * log2n;
  std::printf("nodes=%d lookups=%d setup=%.1fs mean-table=%.1f\n", nodes, lookups, setup_s,
              static_cast<double>(table_total) / nodes);
  std::printf("success=%.1f%% median=%.2fms p99=%.2fms\n", 100.0 * ok / lookups, Percentile(ms, 0.5),
              Percentile(ms, 0.99));
  std::printf("messages/lookup: mean=%.1f p99=%.0f  alpha*log2(N)=%.1f  bound 3*alpha*log2(N)=%.1f  %s\n", mean_msgs,
              Percentile(msgs, 0.99), 3 * log2n, bound, mean_msgs <= bound ? "within" : "OVER");
  for (auto& m : net) m.dht->Close();
  for (auto& m : net) (void)m.host->Close();
  return ok == lookups && mean_msgs <= bound ? 0 : 1;
}
