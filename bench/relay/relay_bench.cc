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
//   federation_relay envelopes from senders at node A to recipients
//                    connected at node B (A's bootstrap peer B started for
//                    it) per CPU-second of both nodes / live_relay
//
// The generator shares the cores with the server it measures, so rates are
// per CPU-second of the server process (from /proc/<pid>/stat), never per
// wall second; the disk-bound mailbox_durable figure is per wall second on
// both sides. Client connections come from 127.0.0.2 .. 127.0.0.33 so that
// ephemeral ports never run out. Every phase is bounded in count and time.
//
//   relay-bench [--quick] [--addr 127.0.0.1:PORT --pid PID] [--node PATH]
//               [--baseline PATH] [--dir DIR] [--threads N]
#include <fcntl.h>
#include <lmdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/crypto/canonical.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "lib/base/encoding.h"
#include "lib/json/codec.h"
#include "tests/support/client_records.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
using namespace std::chrono_literals;
using namespace kestrune;
using testing::Identity;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- options and sizes ----

struct Sizes {
  int idle_conns;          // handshake and idle_memory
  int handshake_parallel;  // connections being set up at once
  double verify_seconds;   // libsodium loop
  int relay_pairs;
  int relay_window;        // envelopes in flight per pair
  int relay_messages;      // in all
  std::chrono::seconds relay_limit;
  double lmdb_seconds;
  int mailbox_senders;
  int mailbox_recipients;
  int mailbox_messages;
  std::chrono::seconds mailbox_limit;
  std::chrono::seconds drain_limit;
};

constexpr Sizes kQuick{5000, 64, 1.0, 32, 32, 60000, 20s, 2.0, 64, 64, 10000, 15s, 20s};
constexpr Sizes kFull{50000, 128, 3.0, 128, 32, 400000, 60s, 6.0, 128, 256, 60000, 60s, 60s};

struct Options {
  bool quick = false;
  std::string addr;  // external node: host:port
  pid_t pid = 0;     // its process, for CPU and memory figures
  std::string node = NODE_BINARY;
  std::string baseline = BASELINE_BINARY;
  std::string dir;
  int threads = 2;
};

// ---- processes ----

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After ")": state is field 0; utime and stime are fields 11 and 12.
  for (int i = 0; i <= 12 && (in >> field); ++i) {
    if (i == 11) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 12) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double SelfCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool WaitForPort(int port, testing::Process* child, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  asio::io_context io;
  while (Clock::now() < deadline) {
    if (child && !child->Running()) return false;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// ---- client side ----

// The peer ID a node logged at start ("DHT node id: <id>"), waiting for it
// up to 20 s; "" when it never came.
std::string PeerIdFromLog(const std::string& path) {
  constexpr std::string_view kMark = "DHT node id: ";
  for (int i = 0; i < 200; ++i) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
      if (auto at = line.find(kMark); at != std::string::npos) return line.substr(at + kMark.size());
    }
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::atomic<unsigned> g_source{0};

asio::ip::address_v4 NextSource() {
  const unsigned n = g_source.fetch_add(1, std::memory_order_relaxed) % 32;
  return asio::ip::make_address_v4(0x7f000002u + n);
}

struct Target {
  tcp::endpoint ep;
  bool node = true;  // speaks the client protocol (else the baseline's)
};

// One WebSocket client connection with its read buffer.
struct Conn {
  explicit Conn(Ws&& w) : ws(std::move(w)) {}
  Ws ws;
  beast::flat_buffer buf;

  void Deadline(Clock::time_point at) { beast::get_lowest_layer(ws).expires_at(at); }

  asio::awaitable<bool> Write(const std::string& text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
    co_return !ec;
  }
  asio::awaitable<std::optional<std::string>> Read() {
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    if (ec) co_return std::nullopt;
    std::string out = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    co_return out;
  }
};

asio::awaitable<std::unique_ptr<Conn>> Dial(const Target& t, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (ec) co_return nullptr;
  int one = 1;
  ::setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  s.bind(tcp::endpoint(NextSource(), 0), ec);
  if (ec) co_return nullptr;
  beast::tcp_stream stream(std::move(s));
  stream.expires_at(deadline);
  auto [cec] = co_await stream.async_connect(t.ep, kTuple);
  if (cec) co_return nullptr;
  stream.socket().set_option(tcp::no_delay(true), ec);
  auto conn = std::make_unique<Conn>(Ws(std::move(stream)));
  conn->ws.read_message_max(0);
  auto [hec] = co_await conn->ws.async_handshake("127.0.0.1", "/ws", kTuple);
  if (hec) co_return nullptr;
  co_return conn;
}

// The node's challenge answered as `id`; for the baseline, the name sent.
asio::awaitable<bool> Authenticate(Conn& c, const Target& t, const Identity& id) {
  if (!t.node) {
    if (!co_await c.Write(id.key)) co_return false;
    auto ok = co_await c.Read();
    co_return ok && *ok == "ok";
  }
  auto challenge = co_await c.Read();
  if (!challenge) co_return false;
  auto frame = protocol::DecodeFrame(*challenge);
  if (!frame || frame->type != "auth_challenge") co_return false;
  auto ch = protocol::DecodePayload<protocol::AuthChallenge>(frame->payload);
  if (!ch) co_return false;
  protocol::AuthResponse resp;
  resp.pubkey = id.key;
  resp.nonce = ch->nonce;
  const std::string sig = id.Sign(ch->nonce);
  resp.sig = Bytes(sig.begin(), sig.end());
  const std::string auth = protocol::EncodeFrame("auth", resp);
  if (!co_await c.Write(auth)) co_return false;
  auto ack = co_await c.Read();
  co_return ack && *ack == R"({"type":"ack"})";
}

// The generator's io_context and threads.
class Runner {
 public:
  explicit Runner(int threads) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runner() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Strand NewStrand() { return asio::make_strand(io_); }

  // Runs fn(i) for i in [0, n), each on its own strand (or the given ones),
  // and waits for all.
  void Run(int n, const std::function<asio::awaitable<void>(int)>& fn, const std::vector<Strand>* strands = nullptr) {
    std::latch done(n);
    for (int i = 0; i < n; ++i) {
      Strand s = strands ? (*strands)[static_cast<size_t>(i)] : NewStrand();
      asio::co_spawn(s, fn(i), [&done](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            std::fprintf(stderr, "worker failed: %s\n", ex.what());
          }
        }
        done.count_down();
      });
    }
    done.wait();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void Line(const char* figure, double ours, double baseline, const char* unit) {
  const double ratio = baseline > 0 ? ours / baseline : 0;
  std::printf("%s ours=%.6g baseline=%.6g ratio=%.3f %s\n", figure, ours, baseline, ratio, unit);
  std::fflush(stdout);
}

// ---- handshake and idle connections ----

struct IdleResult {
  int ok = 0;
  double cpu = 0;
  double wall = 0;
  double bytes_per_conn = 0;
};

// Opens n authenticated connections, measures CPU over the opening and RSS
// growth once they are all idle, then closes them.
IdleResult OpenIdle(Runner& r, const Target& t, pid_t pid, int n, int parallel, std::chrono::seconds limit) {
  IdleResult res;
  // Warm up first, so that one-time allocations do not count per connection.
  {
    std::atomic<int> next{0};
    const auto deadline = Clock::now() + 10s;
    r.Run(std::min(parallel, 16), [&](int) -> asio::awaitable<void> {
      while (next.fetch_add(1) < 200 && Clock::now() < deadline) {
        const Identity id = Identity::Generate();
        auto c = co_await Dial(t, deadline);
        if (c) (void)co_await Authenticate(*c, t, id);
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  const int64_t rss0 = pid ? testing::RssKiB(pid) * 1024 : 0;
  const double cpu0 = pid ? CpuSeconds(pid) : 0;
  const auto start = Clock::now();
  const auto deadline = start + limit;

  std::mutex mu;
  std::vector<tcp::socket> held;
  held.reserve(static_cast<size_t>(n));
  std::atomic<int> next{0}, ok{0};
  // Identities are made ahead so the generator's key generation does not
  // slow the clients down while the node is measured.
  std::vector<Identity> ids(static_cast<size_t>(n));
  for (auto& id : ids) id = Identity::Generate();
  r.Run(parallel, [&](int) -> asio::awaitable<void> {
    for (int k; (k = next.fetch_add(1)) < n && Clock::now() < deadline;) {
      auto c = co_await Dial(t, deadline);
      if (!c || !co_await Authenticate(*c, t, ids[static_cast<size_t>(k)])) continue;
      ok.fetch_add(1);
      beast::get_lowest_layer(c->ws).expires_never();
      tcp::socket s = beast::get_lowest_layer(c->ws).release_socket();
      std::lock_guard lock(mu);
      held.push_back(std::move(s));
    }
  });
  res.wall = std::chrono::duration<double>(Clock::now() - start).count();
  res.cpu = pid ? CpuSeconds(pid) - cpu0 : res.wall;
  res.ok = ok.load();
  std::this_thread::sleep_for(1s);
  if (pid && res.ok > 0) res.bytes_per_conn = static_cast<double>(testing::RssKiB(pid) * 1024 - rss0) / res.ok;
  for (auto& s : held) {
    boost::system::error_code ec;
    s.close(ec);
  }
  held.clear();
  std::this_thread::sleep_for(1s);
  return res;
}

double VerifyPerCpuSecond(double seconds) {
  const Identity id = Identity::Generate();
  uint8_t nonce[16];
  randombytes_buf(nonce, sizeof nonce);
  const std::string text = Base64UrlEncode(ByteView(nonce, sizeof nonce));
  const std::string sig = id.Sign(text);
  const double cpu0 = SelfCpuSeconds();
  uint64_t n = 0;
  int failures = 0;
  while (SelfCpuSeconds() - cpu0 < seconds) {
    for (int i = 0; i < 64; ++i, ++n) {
      if (crypto_sign_verify_detached(reinterpret_cast<const uint8_t*>(sig.data()),
                                      reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                      id.pub.data()) != 0) {
        ++failures;
      }
    }
  }
  if (failures) std::fprintf(stderr, "verify loop: %d failures\n", failures);
  return static_cast<double>(n) / (SelfCpuSeconds() - cpu0);
}

// ---- live relay ----

struct RelayResult {
  uint64_t delivered = 0;
  double cpu = 0;
  double wall = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

// The send-time stamp rides in the envelope id: "<pair>x<seq>x<nanos>".
std::optional<int64_t> StampOf(std::string_view frame) {
  const auto at = frame.find("\"id\":\"");
  if (at == std::string_view::npos) return std::nullopt;
  const auto end = frame.find('"', at + 6);
  const auto id = frame.substr(at + 6, end - at - 6);
  const auto x = id.rfind('x');
  if (x == std::string_view::npos) return std::nullopt;
  return std::strtoll(std::string(id.substr(x + 1)).c_str(), nullptr, 10);
}

struct Pair {
  Identity a, b;
  std::unique_ptr<Conn> ca, cb;
  protocol::AcceptReceipt receipt;
  uint64_t sent = 0, delivered = 0, acked = 0;
  std::unique_ptr<asio::steady_timer> room;
  std::vector<double> latency_ms;
};

// Pairs whose senders are connected at `t` and recipients at `recv`; the
// CPU is that of every process in `pids`. `settle` passes between the
// connections and the first envelope (the recipients' presence spreading).
RelayResult LiveRelay(Runner& r, const Target& t, const Target& recv, const std::vector<pid_t>& pids, const Sizes& z,
                      std::chrono::milliseconds settle = 0ms) {
  auto cpu_now = [&pids] {
    double sum = 0;
    for (pid_t p : pids) sum += CpuSeconds(p);
    return sum;
  };
  RelayResult res;
  const int pairs = z.relay_pairs;
  std::vector<Strand> strands;
  std::vector<Pair> ps(static_cast<size_t>(pairs));
  for (int i = 0; i < pairs; ++i) {
    strands.push_back(r.NewStrand());
    ps[i].a = Identity::Generate();
    ps[i].b = Identity::Generate();
    ps[i].receipt = testing::MakeAcceptReceipt(ps[i].b, ps[i].a.key, testing::NowSeconds());
    ps[i].latency_ms.reserve(static_cast<size_t>(z.relay_messages / pairs + 1));
  }
  std::atomic<int> connected{0};
  const auto setup_deadline = Clock::now() + 30s;
  r.Run(
      pairs,
      [&](int i) -> asio::awaitable<void> {
        Pair& p = ps[static_cast<size_t>(i)];
        p.room = std::make_unique<asio::steady_timer>(strands[static_cast<size_t>(i)]);
        p.ca = co_await Dial(t, setup_deadline);
        p.cb = co_await Dial(recv, setup_deadline);
        if (!p.ca || !p.cb) co_return;
        if (!co_await Authenticate(*p.ca, t, p.a) || !co_await Authenticate(*p.cb, recv, p.b)) co_return;
        connected.fetch_add(1);
      },
      &strands);
  if (connected.load() != pairs) {
    std::fprintf(stderr, "live_relay: only %d of %d pairs connected\n", connected.load(), pairs);
    return res;
  }

  std::this_thread::sleep_for(settle);

  const uint64_t per_pair = static_cast<uint64_t>(z.relay_messages / pairs);
  const std::string payload(256, 'p');
  const bool measured = !pids.empty() && pids[0] != 0;
  const double cpu0 = measured ? cpu_now() : 0;
  const auto start = Clock::now();
  const auto deadline = start + z.relay_limit;
  std::vector<Strand> tripled;
  for (auto& s : strands) tripled.insert(tripled.end(), {s, s, s});
  // Three tasks per pair on the pair's strand: the sender, the reader of the
  // sender's connection (send_ack) and the receiver.
  r.Run(
      pairs * 3,
      [&](int task) -> asio::awaitable<void> {
        Pair& p = ps[static_cast<size_t>(task / 3)];
        const int role = task % 3;
        const int pair_no = task / 3;
        if (role == 0) {
          p.ca->Deadline(deadline);
          while (p.sent < per_pair && Clock::now() < deadline) {
            if (p.sent - p.delivered >= static_cast<uint64_t>(z.relay_window)) {
              p.room->expires_at(deadline);
              co_await p.room->async_wait(kTuple);
              continue;
            }
            protocol::SendMessage msg;
            msg.envelope.id = std::to_string(pair_no) + "x" + std::to_string(p.sent) + "x" + std::to_string(MonoNanos());
            msg.envelope.from = p.a.key;
            msg.envelope.to = p.b.key;
            msg.envelope.payload = Bytes(payload.begin(), payload.end());
            msg.envelope.ts = testing::NowSeconds();
            msg.accept_receipt = p.receipt;
            std::string frame = protocol::EncodeFrame("send_message", msg);
            if (!t.node) frame = p.b.key + " " + frame;
            ++p.sent;
            if (!co_await p.ca->Write(frame)) break;
          }
        } else if (role == 1) {
          if (!t.node) co_return;
          while (p.acked < per_pair && Clock::now() < deadline) {
            auto m = co_await p.ca->Read();
            if (!m) break;
            ++p.acked;
          }
        } else {
          p.cb->Deadline(deadline);
          while (p.delivered < per_pair && Clock::now() < deadline) {
            auto m = co_await p.cb->Read();
            if (!m) break;
            if (auto stamp = StampOf(*m)) {
              p.latency_ms.push_back(static_cast<double>(MonoNanos() - *stamp) * 1e-6);
              ++p.delivered;
              p.room->cancel();
            }
          }
          p.room->cancel();
        }
      },
      &tripled);
  res.wall = std::chrono::duration<double>(Clock::now() - start).count();
  res.cpu = measured ? cpu_now() - cpu0 : res.wall;
  std::vector<double> all;
  for (auto& p : ps) {
    res.delivered += p.delivered;
    all.insert(all.end(), p.latency_ms.begin(), p.latency_ms.end());
  }
  res.p50_ms = Percentile(all, 0.50);
  res.p99_ms = Percentile(all, 0.99);
  r.Run(pairs, [&](int i) -> asio::awaitable<void> {
    Pair& p = ps[static_cast<size_t>(i)];
    for (Conn* c : {p.ca.get(), p.cb.get()}) {
      if (!c) continue;
      boost::system::error_code ec;
      beast::get_lowest_layer(c->ws).socket().close(ec);
    }
    co_return;
  }, &strands);
  return res;
}

// ---- LMDB baseline ----

struct LmdbResult {
  double puts_per_second = 0;
  double p99_commit_ms = 0;
};

LmdbResult LmdbMicrobench(const std::string& dir, double seconds) {
  LmdbResult res;
  const std::string path = dir + "/lmdb-baseline.db";
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_mapsize(env, size_t{1} << 32);
  mdb_env_set_maxdbs(env, 4);
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600) != 0) {
    std::fprintf(stderr, "lmdb baseline: open failed\n");
    return res;
  }
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, "envelopes", MDB_CREATE, &dbi);
  mdb_txn_commit(txn);

  // Entries shaped like mailbox rows: a recipient key, class, time and id,
  // and an envelope of a 256-byte payload as JSON.
  const Identity recipient = Identity::Generate();
  const std::string value(480, 'v');
  std::vector<double> commits;
  uint64_t puts = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end && commits.size() < 100000) {
    const auto t0 = Clock::now();
    mdb_txn_begin(env, nullptr, 0, &txn);
    for (int i = 0; i < 100; ++i, ++puts) {
      char key[160];
      const int len = std::snprintf(key, sizeof key, "%s/C/%020" PRId64 "-%020" PRIu64, recipient.key.c_str(),
                                    testing::NowSeconds(), puts);
      MDB_val k{static_cast<size_t>(len), key};
      MDB_val v{value.size(), const_cast<char*>(value.data())};
      mdb_put(txn, dbi, &k, &v, 0);
    }
    mdb_txn_commit(txn);
    commits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  mdb_env_close(env);
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-lock");
  res.puts_per_second = static_cast<double>(puts) / wall;
  res.p99_commit_ms = Percentile(commits, 0.99);
  return res;
}

// ---- mailbox ----

struct MailboxResult {
  uint64_t acked = 0;
  double wall = 0;
  double p99_ms = 0;
  std::vector<uint64_t> per_recipient;
};

MailboxResult MailboxDurable(Runner& r, const Target& t, const Sizes& z, std::vector<Identity>& recipients) {
  MailboxResult res;
  const int senders = z.mailbox_senders;
  const int nrec = z.mailbox_recipients;
  recipients.resize(static_cast<size_t>(nrec));
  for (auto& id : recipients) id = Identity::Generate();
  std::vector<Identity> from(static_cast<size_t>(senders));
  for (auto& id : from) id = Identity::Generate();
  // receipts[s][k]: recipient k accepts sender s.
  const int64_t issued = testing::NowSeconds();
  std::vector<std::vector<protocol::AcceptReceipt>> receipts(static_cast<size_t>(senders));
  for (int s = 0; s < senders; ++s) {
    for (int k = 0; k < nrec; ++k) receipts[s].push_back(testing::MakeAcceptReceipt(recipients[k], from[s].key, issued));
  }
  std::vector<std::unique_ptr<Conn>> conns(static_cast<size_t>(senders));
  std::vector<Strand> strands;
  for (int s = 0; s < senders; ++s) strands.push_back(r.NewStrand());
  const auto setup_deadline = Clock::now() + 30s;
  r.Run(
      senders,
      [&](int s) -> asio::awaitable<void> {
        auto c = co_await Dial(t, setup_deadline);
        if (c && co_await Authenticate(*c, t, from[s])) conns[s] = std::move(c);
      },
      &strands);

  std::mutex mu;
  std::vector<double> latency;
  std::vector<std::atomic<uint64_t>> stored(static_cast<size_t>(nrec));
  std::atomic<int> next{0};
  const std::string payload(256, 'm');
  const auto start = Clock::now();
  const auto deadline = start + z.mailbox_limit;
  r.Run(
      senders,
      [&](int s) -> asio::awaitable<void> {
        Conn* c = conns[s].get();
        if (!c) co_return;
        c->Deadline(deadline + 5s);
        std::vector<double> mine;
        for (int n; (n = next.fetch_add(1)) < z.mailbox_messages && Clock::now() < deadline;) {
          const int k = (s + n) % nrec;
          protocol::SendMessage msg;
          msg.envelope.id = "m" + std::to_string(n) + "x" + std::to_string(MonoNanos());
          msg.envelope.from = from[s].key;
          msg.envelope.to = recipients[k].key;
          msg.envelope.payload = Bytes(payload.begin(), payload.end());
          msg.envelope.ts = testing::NowSeconds();
          msg.accept_receipt = receipts[s][k];
          const std::string frame = protocol::EncodeFrame("send_message", msg);
          const auto t0 = Clock::now();
          if (!co_await c->Write(frame)) break;
          auto reply = co_await c->Read();
          if (!reply) break;
          if (reply->find("\"send_ack\"") == std::string::npos) {
            std::fprintf(stderr, "mailbox: unexpected reply %s\n", reply->substr(0, 200).c_str());
            break;
          }
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          stored[k].fetch_add(1);
        }
        std::lock_guard lock(mu);
        latency.insert(latency.end(), mine.begin(), mine.end());
      },
      &strands);
  res.wall = std::chrono::duration<double>(Clock::now() - start).count();
  res.acked = latency.size();
  res.p99_ms = Percentile(latency, 0.99);
  for (auto& n : stored) res.per_recipient.push_back(n.load());
  r.Run(
      senders,
      [&](int s) -> asio::awaitable<void> {
        if (conns[s]) {
          boost::system::error_code ec;
          beast::get_lowest_layer(conns[s]->ws).socket().close(ec);
        }
        co_return;
      },
      &strands);
  return res;
}

struct DrainResult {
  uint64_t delivered = 0;
  double cpu = 0;
};

// Waits until the process has used (almost) no CPU for a short while, so
// that work queued behind the last reply counts too.
void Settle(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  double last = CpuSeconds(pid);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(300ms);
    const double now = CpuSeconds(pid);
    if (now - last < 0.006) return;
    last = now;
  }
}

DrainResult MailboxDrain(Runner& r, const Target& t, pid_t pid, const Sizes& z, const std::vector<Identity>& recipients,
                         const std::vector<uint64_t>& expected) {
  DrainResult res;
  if (pid) Settle(pid, 20s);
  const double cpu0 = pid ? CpuSeconds(pid) : 0;
  const auto start = Clock::now();
  const auto deadline = start + z.drain_limit;
  std::atomic<uint64_t> delivered{0};
  r.Run(static_cast<int>(recipients.size()), [&](int k) -> asio::awaitable<void> {
    const uint64_t want = expected[static_cast<size_t>(k)];
    if (want == 0) co_return;
    auto c = co_await Dial(t, deadline);
    if (!c || !co_await Authenticate(*c, t, recipients[static_cast<size_t>(k)])) co_return;
    c->Deadline(deadline);
    uint64_t got = 0;
    while (got < want) {
      auto m = co_await c->Read();
      if (!m) break;
      auto frame = protocol::DecodeFrame(*m);
      if (!frame || frame->type != "deliver_message") continue;
      auto env = protocol::DecodePayload<protocol::Envelope>(frame->payload);
      if (!env) continue;
      ++got;
      protocol::EnvelopeAckWire ack;
      ack.envelope_id = env->id;
      const std::string reply = protocol::EncodeFrame("envelope_ack", ack);
      if (!co_await c->Write(reply)) break;
    }
    delivered.fetch_add(got);
    // Stay connected until the acknowledgements were read.
    asio::steady_timer linger(co_await asio::this_coro::executor, 200ms);
    co_await linger.async_wait(kTuple);
    boost::system::error_code ec;
    beast::get_lowest_layer(c->ws).socket().close(ec);
  });
  if (pid) Settle(pid, 30s);
  res.cpu = pid ? CpuSeconds(pid) - cpu0 : std::chrono::duration<double>(Clock::now() - start).count();
  res.delivered = delivered.load();
  return res;
}

// ---- main ----

void RaiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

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
    else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--addr 127.0.0.1:PORT [--pid PID]] [--node PATH] [--baseline PATH] "
                   "[--dir DIR] [--threads N]\n",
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
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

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

  // handshake, idle_memory
  const auto idle_limit = o.quick ? 40s : 180s;
  IdleResult ours_idle = OpenIdle(r, node_target, node_pid, z.idle_conns, z.handshake_parallel, idle_limit);
  IdleResult base_idle = OpenIdle(r, base_target, baseline.Pid(), z.idle_conns, z.handshake_parallel, idle_limit);
  const double verify = VerifyPerCpuSecond(z.verify_seconds);
  if (ours_idle.ok < z.idle_conns || base_idle.ok < z.idle_conns) {
    std::fprintf(stderr, "note: idle connections opened: ours %d, baseline %d of %d\n", ours_idle.ok, base_idle.ok,
                 z.idle_conns);
  }
  Line("handshake", ours_idle.cpu > 0 ? ours_idle.ok / ours_idle.cpu : 0, verify, "auth/cpu_s");
  Line("idle_memory", ours_idle.bytes_per_conn, base_idle.bytes_per_conn, "bytes/conn");

  // live_relay
  RelayResult ours_relay = LiveRelay(r, node_target, node_target, {node_pid}, z);
  RelayResult base_relay = LiveRelay(r, base_target, base_target, {baseline.Pid()}, z);
  const double ours_rate = ours_relay.cpu > 0 ? ours_relay.delivered / ours_relay.cpu : 0;
  const double base_rate = base_relay.cpu > 0 ? base_relay.delivered / base_relay.cpu : 0;
  std::fprintf(stderr, "live_relay: ours %" PRIu64 " in %.1fs wall, %.2f cpu_s; baseline %" PRIu64 " in %.1fs, %.2f cpu_s\n",
               ours_relay.delivered, ours_relay.wall, ours_relay.cpu, base_relay.delivered, base_relay.wall,
               base_relay.cpu);
  Line("live_relay", ours_rate, base_rate, "env/cpu_s");
  Line("live_relay_p50", ours_relay.p50_ms, base_relay.p50_ms, "ms");
  Line("live_relay_p99", ours_relay.p99_ms, base_relay.p99_ms, "ms");

  // mailbox_durable, mailbox_drain
  const LmdbResult lmdb = LmdbMicrobench(dir, z.lmdb_seconds);
  std::vector<Identity> recipients;
  MailboxResult mailbox = MailboxDurable(r, node_target, z, recipients);
  std::fprintf(stderr, "mailbox_durable: %" PRIu64 " acknowledged in %.1fs\n", mailbox.acked, mailbox.wall);
  Line("mailbox_durable", mailbox.wall > 0 ? mailbox.acked / mailbox.wall : 0, lmdb.puts_per_second, "env/s");
  Line("mailbox_durable_p99", mailbox.p99_ms, lmdb.p99_commit_ms, "ms");
  DrainResult drain = MailboxDrain(r, node_target, node_pid, z, recipients, mailbox.per_recipient);
  if (drain.delivered < mailbox.acked) {
    std::fprintf(stderr, "note: drain delivered %" PRIu64 " of %" PRIu64 "\n", drain.delivered, mailbox.acked);
  }
  Line("mailbox_drain", drain.cpu > 0 ? drain.delivered / drain.cpu : 0, ours_rate, "env/cpu_s");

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
