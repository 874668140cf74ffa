#pragma once

// relay-bench client machinery: the processes it measures (CPU time from
// /proc, waiting for a port or a log line), WebSocket client connections
// dialled from the loopback source addresses and authenticated as phones
// do, the generator's own io_context and threads, and the printed figure
// lines. The phases (phases.h) are built from these.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace kestrune::relaybench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
using testing::Identity;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- processes ----

using testing::CpuSeconds;
using testing::ThreadCpuSeconds;
// Whether 127.0.0.1:port accepts a connection within `limit`; gives up early
// when `child` (if any) has exited.
bool WaitForPort(int port, testing::Process* child, std::chrono::seconds limit);
// Waits until the process has used (almost) no CPU for a short while, so
// that work queued behind the last reply counts too.
void Settle(pid_t pid, std::chrono::seconds limit);
// The peer ID a node logged at start ("DHT node id: <id>"), waiting for it
// up to 20 s; "" when it never came.
std::string PeerIdFromLog(const std::string& path);
// Raises the open-file limit: to 131072 where the process may raise its hard
// limit (root), else the soft limit to the hard one.
void RaiseFileLimit();

// ---- client side ----

int64_t MonoNanos();

// The next of the source addresses 127.0.0.2 .. 127.0.0.33, in turn, so
// that ephemeral ports never run out.
asio::ip::address_v4 NextSource();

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
  asio::awaitable<bool> Write(const std::string& text);
  asio::awaitable<std::optional<std::string>> Read();
};

// A connection from the next source address, upgraded to a WebSocket at
// "/ws"; null on any failure or at `deadline`.
asio::awaitable<std::unique_ptr<Conn>> Dial(const Target& t, Clock::time_point deadline);

// The node's challenge answered as `id`; for the baseline, the name sent.
asio::awaitable<bool> Authenticate(Conn& c, const Target& t, const Identity& id);

// The generator's io_context and threads.
class Runner {
 public:
  explicit Runner(int threads);
  ~Runner();
  Strand NewStrand() { return asio::make_strand(io_); }

  // Runs fn(i) for i in [0, n), each on its own strand (or the given ones),
  // and waits for all.
  void Run(int n, const std::function<asio::awaitable<void>(int)>& fn, const std::vector<Strand>* strands = nullptr);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// ---- figures ----

double Percentile(std::vector<double> v, double p);

// One result line: "<figure> ours=… baseline=… ratio=… <unit>".
void Line(const char* figure, double ours, double baseline, const char* unit);

}  // namespace kestrune::relaybench
