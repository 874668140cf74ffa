#include "bench/relay/client.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <latch>
#include <sstream>
#include <string_view>

#include <boost/asio/co_spawn.hpp>

#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "lib/base/encoding.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace kestrune::relaybench {

using namespace std::chrono_literals;

// ---- processes ----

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

void RaiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // The full run holds 50,000 connections in this process and as many in
  // each server it starts (which inherit the limit): a process allowed to
  // raise its hard limit takes room for that, others go as far as theirs.
  constexpr rlim_t kWanted = 131072;
  if (rl.rlim_max < kWanted) {
    const rlimit raised{kWanted, kWanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// ---- client side ----

int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

namespace {
std::atomic<unsigned> g_source{0};
}  // namespace

asio::ip::address_v4 NextSource() {
  const unsigned n = g_source.fetch_add(1, std::memory_order_relaxed) % 32;
  return asio::ip::make_address_v4(0x7f000002u + n);
}

asio::awaitable<bool> Conn::Write(const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
  co_return !ec;
}

asio::awaitable<std::optional<std::string>> Conn::Read() {
  auto [ec, n] = co_await ws.async_read(buf, kTuple);
  if (ec) co_return std::nullopt;
  std::string out = beast::buffers_to_string(buf.data());
  buf.consume(buf.size());
  co_return out;
}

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

Runner::Runner(int threads) : guard_(asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runner::~Runner() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

void Runner::Run(int n, const std::function<asio::awaitable<void>(int)>& fn, const std::vector<Strand>* strands) {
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

// ---- figures ----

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

}  // namespace kestrune::relaybench
