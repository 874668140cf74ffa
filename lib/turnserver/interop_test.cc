// Our TURN server against coturn's client tools from Debian, run as black
// boxes: turnutils_peer echoes what reaches it, turnutils_uclient allocates,
// creates permissions, binds channels (or sends indications) and counts the
// echoes. Skipped when the tools are not installed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "lib/base/clock.h"
#include "lib/base/encoding.h"
#include "lib/stun/stun.h"
#include "lib/turnserver/server.h"

// POSIX leaves it to the program to declare this. Child hands it to posix_spawnp so that the tools
// run with the test's own environment.
extern char** environ;

namespace kestrune::turnserver {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr std::string_view kSecret = "interop-secret-of-at-least-32-bytes!";

// The time-limited credential: "expiry:name", password base64(HMAC-SHA1).
std::string Password(std::string_view username) {
  // The HMAC covers the whole username, expiry included, so a client that alters its expiry needs
  // a different password.
  return Base64StdEncode(stun::HmacSha1(AsBytes(kSecret), AsBytes(username)));
}

// Works out the password the server should expect for a username from the name alone, with no user
// table. Password signs with the same kSecret on the test's side, so the two agree; nullopt
// refuses the user.
std::optional<std::string> CheckCredential(std::string_view username, std::string_view) {
  const auto colon = username.find(':');
  // "1300:" is refused here because nothing follows the colon. ":name" gets past this line, but
  // its expiry stays 0 and fails the time check below.
  if (colon == std::string_view::npos || colon + 1 == username.size()) return std::nullopt;
  int64_t expiry = 0;
  for (char c : username.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    expiry = expiry * 10 + (c - '0');
  }
  // An expiry equal to the current second already counts as expired, which is what Credential(0)
  // relies on.
  if (expiry <= SystemClock::Instance().UnixSeconds()) return std::nullopt;
  return Password(username);
}

bool Installed(const char* tool) {
  // "command -v" is a shell builtin, so this has to go through std::system; it exits with 0 only
  // when the shell finds the tool.
  return std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) == 0;
}

// A child process with its output in a file.
class Child {
 public:
  // The strings in args need to live only as long as this call, since the spawned process gets its
  // own copy of argv.
  Child(const std::vector<std::string>& args, const std::string& out) : out_(out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order they were added: descriptor 1 is opened on the file first,
    // then 2 is duplicated from it, so both streams land in one log. O_TRUNC drops the output of
    // an earlier run, which matters because RunClient reuses the same file name.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawnp reports failure through its return value. A pid_ of -1 then makes Wait return
    // nullopt at once and leaves the destructor nothing to do.
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // it must not be signalled. The pid_ > 0 test matters as well: kill with -1 would signal every
    // process this user may signal.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      // Reaps the killed child so that it does not linger as a zombie.
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or nullopt when it still runs after `limit`.
  std::optional<int> Wait(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Polls without blocking, every 20 ms, because waitpid has no timeout of its own. The child is
    // checked before the deadline, so even a limit of zero looks once. A later call returns the
    // stored status without waiting again.
    while (!status_ && pid_ > 0) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // Death by signal is folded into the exit status the way shells do it: SIGKILL, signal 9,
        // gives 128 + 9 = 137, so a crash never looks like success.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (std::chrono::steady_clock::now() >= until) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return status_;
  }
  std::string Output() const {
    std::ifstream f(out_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

uint16_t FreeUdpPort() {
  asio::io_context io;
  // Binding to port 0 lets the kernel pick an unused port. The socket closes on return, which
  // leaves the number for turnutils_peer to bind.
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// Runs the server on a background thread while the test thread blocks on the client tools. A test
// calls StartServer first, then StartPeer, then RunClient, which needs server_ for its port.
class TurnInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Installed("turnutils_uclient") || !Installed("turnutils_peer")) {
      // A skip in SetUp keeps the test body from running. dir_ is then still empty, which tells
      // the destructor that there are no logs to remove.
      GTEST_SKIP() << "coturn's client tools are not installed (Debian package coturn)";
    }
    // Despite its name this is a path prefix for the log files, not a directory. The process id
    // keeps test processes running at the same time apart.
    dir_ = ::testing::TempDir() + "turn_interop_" + std::to_string(getpid()) + "_";
  }
  ~TurnInteropTest() override {
    if (!dir_.empty()) {
      std::remove((dir_ + "peer.log").c_str());
      std::remove((dir_ + "uclient.log").c_str());
    }
    if (server_) server_->Close();
    // Dropping the work guard and stopping the context both let io_.run() return. The join has to
    // come before the members are destroyed, because destroying a joinable std::thread terminates
    // the program.
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void StartServer(bool allow_loopback) {
    Config c;
    c.listen_host = "127.0.0.1";
    c.listen_port = 0;
    c.relay_host = "127.0.0.1";
    c.public_host = "127.0.0.1";
    std::mt19937 rng(std::random_device{}());
    // Picks a base from 40000 to 59999, and max_port adds 63, so a base of 45000 gives the 64
    // ports 45000 to 45063. The highest possible end, 60062, still fits in uint16_t.
    c.min_port = static_cast<uint16_t>(40000 + rng() % 20000);
    c.max_port = static_cast<uint16_t>(c.min_port + 63);
    c.password = CheckCredential;
    c.peers.allow_loopback = allow_loopback;
    auto s = Server::Create(io_, std::move(c));
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    // The server needs its own thread because RunClient blocks the calling one for up to 60
    // seconds.
    thread_ = std::thread([this] { io_.run(); });
  }

  std::unique_ptr<Child> StartPeer(uint16_t port) {
    // The caller must keep the returned pointer for as long as it needs echoes: destroying the
    // Child kills the peer.
    return std::make_unique<Child>(
        std::vector<std::string>{"turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(port)}, dir_ + "peer.log");
  }

  // Runs turnutils_uclient with `extra` flags against the server and the
  // peer; returns its exit status and output.
  std::pair<std::optional<int>, std::string> RunClient(const std::string& user, const std::string& password,
                                                       uint16_t peer_port, std::vector<std::string> extra) {
    std::vector<std::string> args = {"turnutils_uclient",
                                     "-p",
                                     std::to_string(server_->Port()),
                                     "-e",
                                     "127.0.0.1",
                                     "-r",
                                     std::to_string(peer_port),
                                     "-u",
                                     user,
                                     "-w",
                                     password};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("127.0.0.1");
    // If the 60 seconds run out, the status is nullopt and the destructor of this local kills the
    // client on return.
    Child c(args, dir_ + "uclient.log");
    auto st = c.Wait(std::chrono::seconds(60));
    return {st, c.Output()};
  }

  std::string Credential(int64_t valid_for) const {
    // With the clock at 1000, a valid_for of 300 gives "1300:interop-user".
    return std::to_string(SystemClock::Instance().UnixSeconds() + valid_for) + ":interop-user";
  }

  std::string dir_;
  asio::io_context io_;
  // Keeps io_.run() from returning while no work is pending. It is declared after io_, as is
  // server_, so both are destroyed before the context they refer to.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<Server> server_;
};

// "tot_send_msgs=N, tot_recv_msgs=M" of the client's final summary.
std::pair<int, int> Counts(const std::string& out) {
  // Takes the last occurrence, since the client may print running totals before the final ones.
  // Both counts stay -1 when there is no summary, which callers can tell from a run that sent
  // nothing.
  const auto at = out.rfind("tot_send_msgs=");
  int sent = -1, received = -1;
  if (at != std::string::npos) std::sscanf(out.c_str() + at, "tot_send_msgs=%d, tot_recv_msgs=%d", &sent, &received);
  return {sent, received};
}

const std::vector<std::string> kShortRun = {"-n", "40", "-m", "2", "-l", "120", "-z", "5"};

TEST_F(TurnInteropTest, RelaysWithoutLossInEveryMode) {
  StartServer(true);
  const uint16_t peer_port = FreeUdpPort();
  auto peer = StartPeer(peer_port);
  struct Mode {
    const char* what;
    std::vector<std::string> flags;
  };
  // The default pairs RTP and RTCP allocations through EVEN-PORT and a
  // reservation token; -s relays with Send/Data indications instead of
  // channels; -y relays between the client's own allocations.
  const Mode modes[] = {{"channels", {}}, {"send indications", {"-s"}}, {"client to client", {"-y"}}};
  for (const Mode& mode : modes) {
    std::vector<std::string> flags = mode.flags;
    flags.insert(flags.end(), kShortRun.begin(), kShortRun.end());
    const std::string user = Credential(300);
    auto [status, out] = RunClient(user, Password(user), peer_port, flags);
    EXPECT_EQ(status, 0) << mode.what << "\n" << out;
    const auto [sent, received] = Counts(out);
    // Needed beside the equality below: without a summary both counts are -1 and would compare as
    // equal.
    EXPECT_GT(sent, 0) << mode.what << "\n" << out;
    EXPECT_EQ(received, sent) << mode.what << "\n" << out;
    EXPECT_NE(out.find("Total lost packets 0 (0.000000%)"), std::string::npos) << mode.what << "\n" << out;
  }
}

TEST_F(TurnInteropTest, RefusedCredentialsAndPeers) {
  StartServer(true);
  const uint16_t peer_port = FreeUdpPort();
  auto peer = StartPeer(peer_port);
  const std::string expired = Credential(0);  // expiry = now
  const std::string valid = Credential(300);
  struct Case {
    const char* what;
    std::string user, password;
  };
  // Each case breaks one thing only. The expired user has the right password for its name, and the
  // wrong password is a well-formed HMAC of another name.
  const Case cases[] = {
      {"expired", expired, Password(expired)},
      {"wrong password", valid, Password(valid + "x")},
      {"no name after the colon", Credential(300).substr(0, Credential(300).find(':') + 1), ""},
  };
  for (const Case& c : cases) {
    // An empty password stands for the correct one, so the nameless user is refused for its name
    // and not for its password.
    auto [status, out] = RunClient(c.user, c.password.empty() ? Password(c.user) : c.password, peer_port, kShortRun);
    EXPECT_NE(status, 0) << c.what << "\n" << out;
    // Accepts 0 as well as the -1 that Counts gives when the client stopped before printing a
    // summary.
    EXPECT_LE(Counts(out).second, 0) << c.what << "\n" << out;
  }
  // Refused clients must leave no allocation behind on the server.
  EXPECT_EQ(server_->Allocations(), 0u);
}

// The credential is valid and the peer is running, so the loopback rule is the one thing left to
// refuse the traffic.
TEST_F(TurnInteropTest, LoopbackPeerRefusedByDefault) {
  StartServer(false);
  const uint16_t peer_port = FreeUdpPort();
  auto peer = StartPeer(peer_port);
  const std::string user = Credential(300);
  auto [status, out] = RunClient(user, Password(user), peer_port, kShortRun);
  EXPECT_NE(status, 0) << out;
  EXPECT_LE(Counts(out).second, 0) << out;
  // The error text separates a forbidden peer from a rejected credential or a timeout, which would
  // also end with nothing received.
  EXPECT_NE(out.find("error 403 (Forbidden)"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestrune::turnserver
