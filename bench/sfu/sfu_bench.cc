// RTP forwarded by the node's SFU beside a bare UDP fan-out, in the same
// run, and the node's memory per participant:
//
//   sfu_bench [--quick] [--rate PACKETS_PER_SECOND (15000)]
//
// A real node (started here, announcing 127.0.0.1) and eight members of a
// published group, each on its own WebSocket and its own in-process WebRTC
// peer (ICE, DTLS, SRTP), all in one call. One member sends audio-sized
// RTP (172 bytes of payload) paced at --rate; the seven others count the
// packets that decrypt. The node decrypts each packet once and rewrites and
// encrypts it once per receiver. Its CPU (utime + stime of the whole
// process from /proc) over the run gives forwarded packets per node-CPU-s.
//
// Baseline: a thread of this process receiving the same datagrams at the
// same rate on a plain UDP socket and sending each to seven sockets (the
// least work a fan-out does); its own CPU time counts its datagrams. The
// ratio SFU / baseline has a target of at least 0.3.
//
// Memory: the node's VmRSS before the eight joined and after media flowed,
// per participant; then 64 more participants (8 rooms of 8, connected, a
// few packets each) for a figure less dominated by noise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/protocol/frame.h"
#include "lib/base/encoding.h"
#include "lib/base/test_dir.h"
#include "lib/json/codec.h"
#include "lib/json/text.h"
#include "tests/support/process.h"
#include "tests/support/webrtc_peer.h"
#include "tests/support/ws_client.h"

using namespace kestrune;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::CpuSeconds;
using testing::ThreadCpuSeconds;
using testing::WebRtcPeer;

namespace {

constexpr size_t kPayload = 172;
constexpr int kRoom = 8;
constexpr int kReceivers = kRoom - 1;

struct AnswerPayload {
  std::string callId;
  std::string sdp;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("callId", &AnswerPayload::callId), json::Field("sdp", &AnswerPayload::sdp));
};

std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

struct Member {
  testing::Identity id = testing::Identity::Generate();
  std::unique_ptr<testing::WsClient> ws;
  std::unique_ptr<WebRtcPeer> peer;
};

bool Authenticate(Member& m, int port) {
  m.ws = std::make_unique<testing::WsClient>();
  return m.ws->Connect(port) && m.ws->Authenticate(m.id);
}

// The next frame of `type` (others, such as participant events, are skipped).
std::optional<protocol::WireFrame> Await(testing::WsClient& ws, std::string_view type) {
  for (;;) {
    auto msg = ws.Read(15s);
    if (!msg) return std::nullopt;
    auto frame = protocol::DecodeFrame(*msg);
    if (!frame) return std::nullopt;
    if (frame->type == type) return std::move(*frame);
    if (frame->type == "error" || frame->type == "sfu_error") {
      std::fprintf(stderr, "sfu_bench: %s\n", msg->c_str());
      return std::nullopt;
    }
  }
}

// Version 0 of group `group`, created and signed by the first member.
bool PublishGroup(std::vector<Member*> members, const std::string& group) {
  const testing::Identity& creator = members.front()->id;
  std::string list;
  for (const Member* m : members) {
    list += std::string(list.empty() ? "" : ",") + R"({"pub_key":")" + m->id.key + R"(","role":")" +
            (&m->id == &creator ? "ADMIN" : "MEMBER") + R"(","added_at_ms":1,"added_by_pub_key":")" + creator.key +
            R"("})";
  }
  const std::string snap = R"({"group_id":)" + Quoted(group) +
                           R"(,"name":"Bench","created_at_ms":1,"created_by_pub_key":")" + creator.key +
                           R"(","version":0,"members":[)" + list + R"(],"signed_by_admin_pub_key":")" + creator.key +
                           R"(","signed_at_ms":2})";
  const std::string sig = Base64UrlEncode(AsBytes(creator.Sign(snap)));
  const std::string frame = R"({"type":"group_state_publish","payload":{"group_id":)" + Quoted(group) +
                            R"(,"snapshot_json":)" + Quoted(snap) + R"(,"sig_b64":")" + sig + R"("}})";
  return members.front()->ws->Send(frame) && Await(*members.front()->ws, "group_state_publish_ack");
}

// Joins the call with a fresh peer and connects it (ICE and DTLS).
bool Join(Member& m, const std::string& call, const std::string& group) {
  m.peer = std::make_unique<WebRtcPeer>(WebRtcPeer::Options{.receive_pairs = kRoom - 2});
  const std::string frame = R"({"type":"sfu_join","payload":{"callId":)" + Quoted(call) + R"(,"groupId":)" +
                            Quoted(group) + R"(,"sdp":)" + Quoted(m.peer->Offer()) + "}}";
  if (!m.ws->Send(frame)) return false;
  auto answer_frame = Await(*m.ws, "sfu_answer");
  if (!answer_frame) return false;
  auto answer = json::Decode<AnswerPayload>(answer_frame->payload.text());
  if (!answer) return false;
  auto set = m.peer->SetAnswer(answer->sdp);
  auto connected = set ? m.peer->Connect() : set;
  if (!connected) std::fprintf(stderr, "sfu_bench: %s\n", connected.error().Text().c_str());
  return static_cast<bool>(connected);
}

// Sends `make(i)` for i = 0, 1, ... at `rate` per second for `seconds`, in
// bursts every millisecond; returns how many were sent.
template <class Send>
long Paced(double rate, double seconds, Send send) {
  const auto start = Steady::now();
  long sent = 0;
  for (int ms = 1;; ++ms) {
    const auto tick = start + std::chrono::milliseconds(ms);
    const long due = static_cast<long>(rate * ms / 1000.0);
    while (sent < due) send(sent++);
    if (ms >= seconds * 1000) break;
    std::this_thread::sleep_until(tick);
  }
  return sent;
}

struct Run {
  long sent = 0;
  long received = 0;   // by all receivers together
  double seconds = 0;  // of sending
  double cpu = 0;      // of the forwarding side
  size_t datagram_size = 0;
  double PerCpuSecond() const { return cpu > 0 ? received / cpu : 0; }
};

// Counts, on its own thread, what arrives at `fds`; `count(i)` reads
// socket i without blocking and returns how many packets it took.
template <class Count>
class Sink {
 public:
  Sink(std::vector<int> fds, Count count) : fds_(std::move(fds)), count_(count) {
    thread_ = std::thread([this] {
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      while (!stop_.load()) {
        if (::poll(p.data(), p.size(), 50) <= 0) continue;
        for (size_t i = 0; i < p.size(); ++i) {
          if (p[i].revents & POLLIN) total_ += static_cast<long>(count_(i));
        }
      }
    });
  }
  // Waits until nothing arrived for 200 ms, then stops.
  long Finish() {
    long last = -1;
    while (last != total_.load()) {
      last = total_.load();
      std::this_thread::sleep_for(200ms);
    }
    stop_ = true;
    thread_.join();
    return total_.load();
  }

 private:
  std::vector<int> fds_;
  Count count_;
  std::atomic<long> total_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Run ForwardThroughNode(std::vector<Member>& room, pid_t node, double rate, double seconds) {
  WebRtcPeer& sender = *room[0].peer;
  std::vector<int> fds;
  for (int i = 1; i < kRoom; ++i) fds.push_back(room[i].peer->Socket());
  Sink sink(fds, [&](size_t i) { return room[i + 1].peer->DrainRtp(); });
  Run r;
  const double cpu0 = CpuSeconds(node);
  const auto t0 = Steady::now();
  r.sent = Paced(rate, seconds, [&](long i) {
    const auto seq = static_cast<uint16_t>(i);
    const Bytes sealed = sender.ProtectRtp(WebRtcPeer::MakeRtp(
        WebRtcPeer::kOpusPayloadType, seq, static_cast<uint32_t>(i * 960), sender.AudioSsrc(), kPayload));
    sender.SendRaw(sealed);
    r.datagram_size = sealed.size();
  });
  r.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  r.received = sink.Finish();
  r.cpu = CpuSeconds(node) - cpu0;
  return r;
}

// A UDP socket on 127.0.0.1 with large buffers and a 50 ms receive limit.
int LoopbackSocket(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  timeval tv{0, 50000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// The bare fan-out: each datagram received and sent to seven sockets, on
// one thread, nothing else.
Run BareFanOut(double rate, double seconds, size_t datagram_size) {
  uint16_t in_port = 0, unused = 0;
  const int in = LoopbackSocket(&in_port);
  const int out = LoopbackSocket(&unused);
  std::vector<int> sinks;
  std::vector<sockaddr_in> to;
  for (int i = 0; i < kReceivers; ++i) {
    uint16_t p = 0;
    sinks.push_back(LoopbackSocket(&p));
    to.push_back(Loopback(p));
  }
  std::atomic<bool> stop{false};
  std::atomic<double> echo_cpu{0};
  std::thread echo([&] {
    const double c0 = ThreadCpuSeconds();
    uint8_t buf[2048];
    while (!stop.load(std::memory_order_relaxed)) {
      const ssize_t n = ::recv(in, buf, sizeof buf, 0);
      if (n <= 0) continue;
      for (const sockaddr_in& a : to) {
        (void)::sendto(in, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      }
    }
    echo_cpu = ThreadCpuSeconds() - c0;
  });
  Sink sink(sinks, [&](size_t i) {
    uint8_t buf[2048];
    size_t n = 0;
    while (n < 1024 && ::recv(sinks[i], buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
    return n;
  });
  const Bytes datagram(datagram_size, 0x5a);
  const sockaddr_in dest = Loopback(in_port);
  Run r;
  const auto t0 = Steady::now();
  r.sent = Paced(rate, seconds, [&](long) {
    (void)::sendto(out, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  });
  r.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  r.received = sink.Finish();
  stop = true;
  echo.join();
  r.cpu = echo_cpu.load();
  for (int fd : sinks) ::close(fd);
  ::close(in);
  ::close(out);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  double rate = 15000;  // the node forwards it without loss on two shared cores
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--rate" && i + 1 < argc) {
      rate = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: sfu_bench [--quick] [--rate PACKETS_PER_SECOND]\n");
      return 2;
    }
  }
  const double seconds = quick ? 2.0 : 6.0;

  testing::TempDir dir;
  const int port = testing::FreeNodePort();
  testing::ProcessOptions o;
  o.env = {{"PORT", std::to_string(port)}, {"STORAGE_PATH", dir / "data"}};
  o.unset_env = {"ADMIN_TOKEN", "STORAGE_GB"};
  o.cwd = dir.Path();
  o.args = {"-public-host", "127.0.0.1", "-sfu-max-participants", "128"};
  o.output_file = dir / "node.log";
  testing::Process node(NODE_BINARY, o);
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "sfu_bench: %s (node log: %s)\n", what, (dir / "node.log").c_str());
    std::ifstream log(dir / "node.log");
    std::string line;
    std::vector<std::string> tail;
    while (std::getline(log, line)) tail.push_back(line);
    for (size_t i = tail.size() > 20 ? tail.size() - 20 : 0; i < tail.size(); ++i) {
      std::fprintf(stderr, "node| %s\n", tail[i].c_str());
    }
    return 1;
  };
  bool up = false;
  for (int i = 0; i < 1000 && !up; ++i) {
    testing::WsClient probe;
    up = probe.Connect(port);
    if (!up) std::this_thread::sleep_for(20ms);
  }
  if (!up) return fail("the node did not come up");

  // One call of eight.
  std::vector<Member> room(kRoom);
  for (Member& m : room) {
    if (!Authenticate(m, port)) return fail("authentication failed");
  }
  std::vector<Member*> members;
  for (Member& m : room) members.push_back(&m);
  if (!PublishGroup(members, "bench")) return fail("group publish failed");
  const int64_t rss_before = testing::RssKiB(node.Pid());
  for (Member& m : room) {
    if (!Join(m, "call", "bench")) return fail("join failed");
  }

  const Run sfu = ForwardThroughNode(room, node.Pid(), rate, seconds);
  const int64_t rss_after = testing::RssKiB(node.Pid());
  if (sfu.datagram_size == 0) return fail("the sender could not protect its packets");
  const Run bare = BareFanOut(rate, seconds, sfu.datagram_size);

  // 64 more participants: 8 rooms of 8, connected, a little media each.
  std::vector<std::vector<Member>> rooms(kRoom);
  for (size_t r = 0; r < rooms.size(); ++r) {
    rooms[r] = std::vector<Member>(kRoom);
    std::vector<Member*> ms;
    for (Member& m : rooms[r]) {
      if (!Authenticate(m, port)) return fail("authentication failed");
      ms.push_back(&m);
    }
    if (!PublishGroup(ms, "group-" + std::to_string(r))) return fail("group publish failed");
  }
  std::this_thread::sleep_for(300ms);
  const int64_t rss_before_many = testing::RssKiB(node.Pid());
  for (size_t r = 0; r < rooms.size(); ++r) {
    for (Member& m : rooms[r]) {
      if (!Join(m, "call-" + std::to_string(r), "group-" + std::to_string(r))) return fail("join failed");
    }
  }
  for (auto& rm : rooms) {
    for (Member& m : rm) {
      for (uint16_t seq = 0; seq < 20; ++seq) {
        m.peer->SendRtp(
            WebRtcPeer::MakeRtp(WebRtcPeer::kOpusPayloadType, seq, seq * 960u, m.peer->AudioSsrc(), kPayload));
      }
    }
  }
  std::this_thread::sleep_for(500ms);
  const int64_t rss_after_many = testing::RssKiB(node.Pid());
  const int many = kRoom * kRoom;

  std::printf("%-28s %12s %12s %10s %14s %8s\n", "path", "in pkts/s", "out pkts/s", "cpu s", "out per cpu-s", "lost");
  auto row = [&](const char* name, const Run& r) {
    const long expected = r.sent * kReceivers;
    std::printf("%-28s %12.0f %12.0f %10.2f %14.0f %8ld\n", name, r.sent / r.seconds, r.received / r.seconds, r.cpu,
                r.PerCpuSecond(), expected - r.received);
  };
  row("bare UDP fan-out (1 thread)", bare);
  row("node SFU (whole process)", sfu);
  const double ratio = bare.PerCpuSecond() > 0 ? sfu.PerCpuSecond() / bare.PerCpuSecond() : 0;
  std::printf("ratio SFU / bare per CPU-second: %.2f (target >= 0.30)\n", ratio);
  std::printf("node RSS: %lld KiB before %d joins, %lld KiB after media: %.0f KiB per participant\n",
              static_cast<long long>(rss_before), kRoom, static_cast<long long>(rss_after),
              static_cast<double>(rss_after - rss_before) / kRoom);
  std::printf("node RSS: %lld KiB before %d more joins (%d rooms), %lld KiB after: %.0f KiB per participant\n",
              static_cast<long long>(rss_before_many), many, kRoom, static_cast<long long>(rss_after_many),
              static_cast<double>(rss_after_many - rss_before_many) / many);
  uint64_t undecryptable = 0;
  for (Member& m : room) undecryptable += m.peer->Undecryptable();
  if (undecryptable != 0)
    std::printf("undecryptable datagrams at the receivers: %llu\n", static_cast<unsigned long long>(undecryptable));
  node.Stop();
  return 0;
}
