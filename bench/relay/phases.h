#pragma once

// relay-bench phases: each drives one kind of client load against a target
// (the node or relay-baseline-server) and returns what it counted; main
// (relay_bench.cc) sets the results beside each other and prints them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/relay/client.h"

namespace kestrune::relaybench {

// Counts and limits of every phase.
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
  int fanout_subscribers;  // post_fanout: connected subscribers of one channel
  int fanout_posts;        // published one after another
  std::chrono::seconds fanout_limit;
};

// ---- handshake and idle connections ----

struct IdleResult {
  int ok = 0;
  double cpu = 0;
  double wall = 0;
  double bytes_per_conn = 0;
};

// Opens n authenticated connections, measures CPU over the opening and RSS
// growth once they are all idle, then closes them.
IdleResult OpenIdle(Runner& r, const Target& t, pid_t pid, int n, int parallel, std::chrono::seconds limit);

// Ed25519 verifications per CPU-second of this thread (bare libsodium).
double VerifyPerCpuSecond(double seconds);

// ---- live relay ----

struct RelayResult {
  uint64_t delivered = 0;
  double cpu = 0;
  double wall = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

// Pairs whose senders are connected at `t` and recipients at `recv`; the
// CPU is that of every process in `pids`. `settle` passes between the
// connections and the first envelope (the recipients' presence spreading).
RelayResult LiveRelay(Runner& r, const Target& t, const Target& recv, const std::vector<pid_t>& pids, const Sizes& z,
                      std::chrono::milliseconds settle = std::chrono::milliseconds(0));

// ---- LMDB baseline ----

struct LmdbResult {
  double puts_per_second = 0;
  double p99_commit_ms = 0;
};

LmdbResult LmdbMicrobench(const std::string& dir, double seconds);

// ---- mailbox ----

struct MailboxResult {
  uint64_t acked = 0;
  double wall = 0;
  double cpu = 0;       // of `pid`, when given
  double self_cpu = 0;  // of this process, the load generator
  double p99_ms = 0;
  std::vector<uint64_t> per_recipient;
};

MailboxResult MailboxDurable(Runner& r, const Target& t, pid_t pid, const Sizes& z, std::vector<Identity>& recipients);

struct DrainResult {
  uint64_t delivered = 0;
  double cpu = 0;
};

DrainResult MailboxDrain(Runner& r, const Target& t, pid_t pid, const Sizes& z, const std::vector<Identity>& recipients,
                         const std::vector<uint64_t>& expected);

// ---- channel posts (post_fanout.cc) ----

struct FanoutResult {
  int subscribers = 0;  // connected and subscribed
  int published = 0;    // posts acknowledged
  uint64_t expected = 0;
  uint64_t delivered = 0;
  double cpu = 0;
  double wall = 0;
};

// An admin creates a channel, z.fanout_subscribers clients subscribe to it
// and keep reading, then the admin publishes z.fanout_posts new posts one
// after another. Counts the notifications the subscribers receive and the
// CPU of `pid` from the first publication until the last notification
// arrived (or z.fanout_limit passed).
FanoutResult PostFanout(Runner& r, const Target& t, pid_t pid, const Sizes& z);

}  // namespace kestrune::relaybench
