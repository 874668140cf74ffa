// The relay-bench phases other than the channel ones (post_fanout.cc).
#include <lmdb.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "bench/relay/phases.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "lib/base/encoding.h"
#include "tests/support/client_records.h"

namespace kestrune::relaybench {

using namespace std::chrono_literals;

// ---- handshake and idle connections ----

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
  const double cpu0 = ThreadCpuSeconds();
  uint64_t n = 0;
  int failures = 0;
  while (ThreadCpuSeconds() - cpu0 < seconds) {
    for (int i = 0; i < 64; ++i, ++n) {
      if (crypto_sign_verify_detached(reinterpret_cast<const uint8_t*>(sig.data()),
                                      reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                      id.pub.data()) != 0) {
        ++failures;
      }
    }
  }
  if (failures) std::fprintf(stderr, "verify loop: %d failures\n", failures);
  return static_cast<double>(n) / (ThreadCpuSeconds() - cpu0);
}

// ---- live relay ----

namespace {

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

}  // namespace

RelayResult LiveRelay(Runner& r, const Target& t, const Target& recv, const std::vector<pid_t>& pids, const Sizes& z,
                      std::chrono::milliseconds settle) {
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

MailboxResult MailboxDurable(Runner& r, const Target& t, pid_t pid, const Sizes& z, std::vector<Identity>& recipients) {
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
  const double cpu0 = pid ? CpuSeconds(pid) : 0;
  const double self0 = CpuSeconds(getpid());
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
  res.cpu = pid ? CpuSeconds(pid) - cpu0 : 0;
  res.self_cpu = CpuSeconds(getpid()) - self0;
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

}  // namespace kestrune::relaybench
