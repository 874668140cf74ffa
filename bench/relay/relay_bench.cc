// relay-bench: drives the node's client API as many phones would and sets
// each figure beside a baseline measured in the same run on the same machine:
//
//   handshake        authentications per node CPU-second
//                    / Ed25519 verifications per CPU-second (bare libsodium)
//   idle_memory      node RSS growth per idle authenticated connection
//                    / the same for relay-baseline-server holding as many
//   live_relay       envelopes relayed between connected pairs per node
//                    CPU-second / relay-baseline-server forwarding the same
//                    frames per its CPU-second; p50 and p99 send-to-delivery
//   mailbox_durable  envelopes to offline recipients acknowledged per second
//                    / LMDB puts per second committing 100 per durable
//                    transaction on the same disk; p99 send_ack latency
//                    against the p99 of one such transaction
//   mailbox_drain    envelopes delivered to reconnecting recipients (who
//                    acknowledge each) per node CPU-second / live_relay
//   post_fanout      channel-post notifications delivered to 1,000
//                    connected subscribers of one channel while its admin
//                    publishes posts one after another, per node CPU-second
//                    (from the first publication to the last notification)
//                    / live_relay
//   federation_relay envelopes from senders at node A to recipients
//                    connected at node B (A's bootstrap peer B started for
//                    it) per CPU-second of both nodes / live_relay
//
// The generator shares the cores with the server it measures, so rates are
// per CPU-second of the server process (from /proc/<pid>/stat), never per
// wall second; the disk-bound mailbox_durable figure is per wall second on
// both sides. Client connections come from 127.0.0.2 .. 127.0.0.33 so that
// ephemeral ports never run out. Every phase is bounded in count and time.
// The client machinery is in client.h, the phases in phases.h.
//
//   relay-bench [--quick] [--addr 127.0.0.1:PORT --pid PID] [--node PATH]
//               [--baseline PATH] [--dir DIR] [--keep] [--threads N]
//               [--only mailbox|federation]
//
// --only mailbox runs the node's live_relay (the drain's reference), the
// LMDB baseline, mailbox_durable and mailbox_drain, and nothing else: a
// short loop for profiling the mailbox path. --only federation runs the
// node's live_relay and federation_relay. --keep leaves the storage folder
// (databases and both nodes' logs) in place.
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/relay/client.h"
#include "bench/relay/phases.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using namespace kestrune;
using namespace kestrune::relaybench;

// ---- options and sizes ----

constexpr Sizes kQuick{5000, 64, 1.0, 32, 32, 60000, 20s, 2.0, 64, 64, 10000, 15s, 20s, 1000, 50, 30s};
constexpr Sizes kFull{50000, 128, 3.0, 128, 32, 400000, 60s, 6.0, 128, 256, 60000, 60s, 60s, 1000, 100, 90s};

struct Options {
  bool quick = false;
  std::string addr;  // external node: host:port
  pid_t pid = 0;     // its process, for CPU and memory figures
  std::string node = NODE_BINARY;
  std::string baseline = BASELINE_BINARY;
  std::string dir;
  int threads = 2;
  std::string only;  // "" every phase; "mailbox" or "federation"
  bool keep = false;
};

// ---- main ----

int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--quick") o.quick = true;
    else if (a == "--addr") o.addr = value();
    else if (a == "--pid") o.pid = static_cast<pid_t>(std::atoi(value().c_str()));
    else if (a == "--node") o.node = value();
    else if (a == "--baseline") o.baseline = value();
    else if (a == "--dir") o.dir = value();
    else if (a == "--threads") o.threads = std::max(1, std::atoi(value().c_str()));
    else if (a == "--keep") o.keep = true;
    else if (a == "--only" && i + 1 < argc &&
             (std::string_view(argv[i + 1]) == "mailbox" || std::string_view(argv[i + 1]) == "federation"))
      o.only = value();
    else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--addr 127.0.0.1:PORT [--pid PID]] [--node PATH] [--baseline PATH] "
                   "[--dir DIR] [--keep] [--threads N] [--only mailbox|federation]\n",
                   argv[0]);
      return 2;
    }
  }
  if (sodium_init() < 0) return 1;
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  Sizes z = o.quick ? kQuick : kFull;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Every process here has the same descriptor limit; the servers need one
  // per connection and a reserve.
  const int fd_room = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 30)) - 1024;
  if (z.idle_conns > fd_room) {
    std::fprintf(stderr, "note: open-file limit %llu allows %d idle connections, not %d\n",
                 static_cast<unsigned long long>(rl.rlim_cur), fd_room, z.idle_conns);
    z.idle_conns = fd_room;
  }

  // Storage on the disk the bench runs from (not a memory file system), so
  // the node's commits and the LMDB baseline sync the same device.
  std::string root = o.dir.empty() ? std::filesystem::current_path().string() : o.dir;
  std::string tmpl = root + "/relay-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    bool keep;
    ~Cleanup() {
      std::error_code ec;
      if (keep) std::fprintf(stderr, "relay-bench: kept %s\n", dir.c_str());
      else std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir, o.keep};

  std::unique_ptr<testing::Process> node;
  Target node_target;
  pid_t node_pid = o.pid;
  if (o.addr.empty()) {
    const int port = testing::FreeNodePort();
    std::filesystem::create_directories(dir + "/node");
    testing::ProcessOptions node_options;
    node_options.env = {{"PORT", std::to_string(port)}, {"STORAGE_PATH", dir + "/node/data"}};
    node_options.cwd = dir + "/node";
    node_options.output_file = dir + "/node.log";
    node = std::make_unique<testing::Process>(o.node, node_options);
    if (!WaitForPort(port, node.get(), 30s)) {
      std::fprintf(stderr, "node did not start (log: %s/node.log)\n", dir.c_str());
      return 1;
    }
    node_pid = node->Pid();
    node_target.ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
  } else {
    const auto colon = o.addr.rfind(':');
    node_target.ep = tcp::endpoint(asio::ip::make_address(o.addr.substr(0, colon)),
                                   static_cast<uint16_t>(std::atoi(o.addr.substr(colon + 1).c_str())));
    if (!node_pid) std::fprintf(stderr, "note: no --pid: rates are per wall second, no memory figure\n");
  }
  const int base_port = testing::FreeNodePort();
  testing::ProcessOptions base_options;
  base_options.args = {std::to_string(base_port)};
  base_options.cwd = dir;
  base_options.output_file = dir + "/baseline.log";
  testing::Process baseline(o.baseline, base_options);
  if (!WaitForPort(base_port, &baseline, 10s)) {
    std::fprintf(stderr, "baseline server did not start\n");
    return 1;
  }
  Target base_target{tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(base_port)), false};

  std::fprintf(stderr, "relay-bench %s: %d idle connections, %d relay pairs, storage %s\n",
               o.quick ? "quick" : "full", z.idle_conns, z.relay_pairs, dir.c_str());
  const auto bench_start = Clock::now();
  Runner r(o.threads);

  const bool all = o.only.empty();
  // handshake, idle_memory
  if (all) {
    const auto idle_limit = o.quick ? 40s : 180s;
    // Half the verification baseline before the handshakes and half after,
    // so a shared machine's drift weighs on both sides alike.
    const double verify_before = VerifyPerCpuSecond(z.verify_seconds / 2);
    IdleResult ours_idle = OpenIdle(r, node_target, node_pid, z.idle_conns, z.handshake_parallel, idle_limit);
    const double verify_after = VerifyPerCpuSecond(z.verify_seconds / 2);
    IdleResult base_idle = OpenIdle(r, base_target, baseline.Pid(), z.idle_conns, z.handshake_parallel, idle_limit);
    const double verify = (verify_before + verify_after) / 2;
    if (ours_idle.ok < z.idle_conns || base_idle.ok < z.idle_conns) {
      std::fprintf(stderr, "note: idle connections opened: ours %d, baseline %d of %d\n", ours_idle.ok, base_idle.ok,
                   z.idle_conns);
    }
    Line("handshake", ours_idle.cpu > 0 ? ours_idle.ok / ours_idle.cpu : 0, verify, "auth/cpu_s");
    Line("idle_memory", ours_idle.bytes_per_conn, base_idle.bytes_per_conn, "bytes/conn");
  }

  // live_relay
  RelayResult ours_relay = LiveRelay(r, node_target, node_target, {node_pid}, z);
  RelayResult base_relay = all ? LiveRelay(r, base_target, base_target, {baseline.Pid()}, z) : RelayResult{};
  const double ours_rate = ours_relay.cpu > 0 ? ours_relay.delivered / ours_relay.cpu : 0;
  const double base_rate = base_relay.cpu > 0 ? base_relay.delivered / base_relay.cpu : 0;
  std::fprintf(stderr, "live_relay: ours %" PRIu64 " in %.1fs wall, %.2f cpu_s; baseline %" PRIu64 " in %.1fs, %.2f cpu_s\n",
               ours_relay.delivered, ours_relay.wall, ours_relay.cpu, base_relay.delivered, base_relay.wall,
               base_relay.cpu);
  Line("live_relay", ours_rate, base_rate, "env/cpu_s");
  Line("live_relay_p50", ours_relay.p50_ms, base_relay.p50_ms, "ms");
  Line("live_relay_p99", ours_relay.p99_ms, base_relay.p99_ms, "ms");

  // mailbox_durable, mailbox_drain
  if (all || o.only == "mailbox") {
    const LmdbResult lmdb = LmdbMicrobench(dir, z.lmdb_seconds);
    std::vector<Identity> recipients;
    MailboxResult mailbox = MailboxDurable(r, node_target, node_pid, z, recipients);
    std::fprintf(stderr,
                 "mailbox_durable: %" PRIu64 " acknowledged in %.2fs wall, %.2f node cpu_s (%.0f env/cpu_s), "
                 "%.2f generator cpu_s\n",
                 mailbox.acked, mailbox.wall, mailbox.cpu, mailbox.cpu > 0 ? mailbox.acked / mailbox.cpu : 0,
                 mailbox.self_cpu);
    Line("mailbox_durable", mailbox.wall > 0 ? mailbox.acked / mailbox.wall : 0, lmdb.puts_per_second, "env/s");
    Line("mailbox_durable_p99", mailbox.p99_ms, lmdb.p99_commit_ms, "ms");
    DrainResult drain = MailboxDrain(r, node_target, node_pid, z, recipients, mailbox.per_recipient);
    if (drain.delivered < mailbox.acked) {
      std::fprintf(stderr, "note: drain delivered %" PRIu64 " of %" PRIu64 "\n", drain.delivered, mailbox.acked);
    }
    Line("mailbox_drain", drain.cpu > 0 ? drain.delivered / drain.cpu : 0, ours_rate, "env/cpu_s");
  }

  if (o.only == "mailbox") {
    std::fprintf(stderr, "relay-bench: done in %.0fs\n",
                 std::chrono::duration<double>(Clock::now() - bench_start).count());
    baseline.Stop();
    if (node) node->Stop();
    return 0;
  }

  // post_fanout
  if (all) {
    FanoutResult fanout = PostFanout(r, node_target, node_pid, z);
    std::fprintf(stderr,
                 "post_fanout: %d subscribers, %d posts, %" PRIu64 " of %" PRIu64 " notifications in %.1fs wall, "
                 "%.2f cpu_s\n",
                 fanout.subscribers, fanout.published, fanout.delivered, fanout.expected, fanout.wall, fanout.cpu);
    Line("post_fanout", fanout.cpu > 0 ? fanout.delivered / fanout.cpu : 0, ours_rate, "notify/cpu_s");
  }

  // federation_relay: a second node of our own, bootstrapped from the first.
  if (node) {
    const std::string a_id = PeerIdFromLog(dir + "/node.log");
    const int port_b = testing::FreeNodePort();
    std::filesystem::create_directories(dir + "/node-b");
    testing::ProcessOptions b_options;
    b_options.env = {{"PORT", std::to_string(port_b)}, {"STORAGE_PATH", dir + "/node-b/data"}};
    b_options.args = {"-bootstrap-peer", "/ip4/127.0.0.1/tcp/" + std::to_string(node_target.ep.port() + 1) + "/p2p/" + a_id};
    b_options.cwd = dir + "/node-b";
    b_options.output_file = dir + "/node-b.log";
    testing::Process node_b(o.node, b_options);
    if (a_id.empty() || !WaitForPort(port_b, &node_b, 30s)) {
      std::fprintf(stderr, "federation_relay: second node did not start (log: %s/node-b.log)\n", dir.c_str());
    } else {
      const Target b_target{tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_b)), true};
      Sizes fz = z;
      fz.relay_messages = z.relay_messages / 4;
      RelayResult fed = LiveRelay(r, node_target, b_target, {node_pid, node_b.Pid()}, fz, 3000ms);
      std::fprintf(stderr, "federation_relay: %" PRIu64 " in %.1fs wall, %.2f cpu_s of both nodes\n", fed.delivered,
                   fed.wall, fed.cpu);
      Line("federation_relay", fed.cpu > 0 ? fed.delivered / fed.cpu : 0, ours_rate, "env/cpu_s");
      Line("federation_relay_p50", fed.p50_ms, ours_relay.p50_ms, "ms");
    }
    node_b.Stop();
  }
  std::fprintf(stderr, "relay-bench: done in %.0fs\n", std::chrono::duration<double>(Clock::now() - bench_start).count());
  baseline.Stop();
  if (node) node->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
