// Reports two ratios measured in one run, so they compare across machines:
//  1. one yamux stream's throughput over loopback (Noise-encrypted) divided
//     by this machine's single-core ChaCha20-Poly1305 speed; beside it the
//     CPU time both hosts spent per byte, which tells a stream held back by
//     waiting (little CPU per byte) from one held back by work;
//  2. Noise XX handshakes (libp2p payload, both sides, in-process) per CPU
//     second divided by the rate their X25519 and Ed25519 operations alone
//     allow (per handshake: 2 key generations + 6 DH, 2 signs, 2 verifies).
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "lib/p2p/host.h"
#include "lib/p2p/noise.h"

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs `op` until `secs` of CPU time passed; returns operations per second.
double Rate(const std::function<void()>& op, double secs = 1.0) {
  const double start = CpuSeconds();
  long n = 0;
  while (CpuSeconds() - start < secs) {
    op();
    ++n;
  }
  return n / (CpuSeconds() - start);
}

}  // namespace

// Optional argument: MiB to send over the stream (default 512; a profiler
// run wants less).
int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const size_t total_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  if (total_mib == 0) return 2;
  // --- ChaCha20-Poly1305 baseline (64 KiB messages, as Noise frames are)
  Bytes buf(65519), out(65535);
  uint8_t key[32] = {1}, nonce[12] = {};
  unsigned long long clen;
  const double aead_rate = Rate([&] {
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &clen, buf.data(), buf.size(), nullptr, 0, nullptr, nonce, key);
  });
  const double aead_bps = aead_rate * buf.size();

  // --- one stream over loopback
  p2p::HostConfig ca, cb;
  ca.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  cb.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  auto a = p2p::Host::Create(std::move(ca)).value();
  auto b = p2p::Host::Create(std::move(cb)).value();
  b->SetStreamHandler("/bench/sink/1.0.0", [](p2p::Stream s) -> p2p::Task<void> {
    for (;;) {
      auto r = co_await s.Read(256 * 1024);
      if (!r || r->empty()) break;
    }
    (void)co_await s.CloseWrite();
  });
  const size_t kTotal = total_mib << 20;
  double stream_bps = 0;
  double stream_cpu = 0;
  p2p::AddrInfo info{b->ID(), b->Addrs()};
  a->RunBlocking([&]() -> p2p::Task<void> {
    if (!co_await a->Connect(info, 5s)) co_return;
    std::vector<std::string> protos(1, "/bench/sink/1.0.0");
    auto s = co_await a->NewStream(b->ID(), std::move(protos), 5s);
    if (!s) co_return;
    Bytes chunk(1 << 20, 0x5a);
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds();
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      if (!co_await s->Write(chunk)) co_return;
    }
    (void)co_await s->CloseWrite();
    (void)co_await s->ReadAll(16);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stream_cpu = CpuSeconds() - cpu0;
    stream_bps = kTotal / secs;
  });

  // --- handshakes
  auto id_a = p2p::PrivateKey::GenerateEd25519(), id_b = p2p::PrivateKey::GenerateEd25519();
  auto st_a = p2p::noise::X25519Keypair::Generate(), st_b = p2p::noise::X25519Keypair::Generate();
  const double hs_rate = Rate([&] {
    p2p::noise::Handshake i(true, id_a, st_a), r(false, id_b, st_b);
    Bytes m2, m3, none;
    r.Feed(i.Start(), m2);
    i.Feed(m2, m3);
    r.Feed(m3, none);
  }, 2.0);
  uint8_t sk[32] = {7}, pk[32], shared[32];
  crypto_scalarmult_base(pk, sk);
  const double base_rate = Rate([&] { crypto_scalarmult_base(pk, sk); });
  const double dh_rate = Rate([&] { (void)crypto_scalarmult(shared, sk, pk); });
  Bytes msg(56, 1), sig(64);
  const double sign_rate = Rate([&] { crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), id_a.Data().data()); });
  const double verify_rate = Rate([&] {
    (void)crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), id_a.Data().data() + 32);
  });
  const double op_cost = 2 / base_rate + 6 / dh_rate + 2 / sign_rate + 2 / verify_rate;

  std::printf("chacha20-poly1305: %.1f MiB/s\n", aead_bps / (1 << 20));
  std::printf("one stream over loopback: %.1f MiB/s\n", stream_bps / (1 << 20));
  std::printf("stream cpu (both hosts): %.2f ns per byte, %.2f cores busy\n", stream_cpu / kTotal * 1e9,
              stream_cpu * stream_bps / kTotal);
  std::printf("chacha20-poly1305 cpu: %.2f ns per byte\n", 1e9 / aead_bps);
  std::printf("ratio stream/aead: %.3f\n", stream_bps / aead_bps);
  std::printf("noise handshakes (both sides): %.0f per CPU-second\n", hs_rate);
  std::printf("x25519+ed25519 bound: %.0f per CPU-second\n", 1 / op_cost);
  std::printf("ratio handshakes/crypto bound: %.3f\n", hs_rate * op_cost);
  (void)a->Close();
  (void)b->Close();
  return 0;
}
