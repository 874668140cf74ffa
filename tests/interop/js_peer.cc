/*
 * Starts a node process with pipes on its standard input and output and exchanges JSON lines with
 * it. The constructor reports nothing; a failed pipe or spawn leaves pid_ at -1, and Ready then
 * returns false. Ready must succeed before Call is used, as it consumes the first line and fills
 * in the peer's ID and address. Call and Ready both read through ReadLine, which keeps unconsumed
 * bytes in buf_ between calls. Nothing here locks, so one thread at a time may use a peer.
 */
#include "tests/interop/js_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace kestrune::testing {

namespace json = boost::json;
using namespace std::chrono_literals;

JsPeer::JsPeer(const char* script) {
  // Close-on-exec: a peer started later must not inherit this one's pipe
  // ends, or this peer's standard input would never reach end of file.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copies, so descriptors 0 and 1 survive into node while the
  // original pipe ends do not.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Both ./polyfill.mjs and the script name are relative, so the child has to change directory
  // before node starts.
  posix_spawn_file_actions_addchdir_np(&fa, KESTRUNE_INTEROP_DIR);
  const char* argv[] = {"node", "--import", "./polyfill.mjs", script, nullptr};
  // posix_spawnp returns an error number and may leave the pid unspecified, so it is reset for the
  // later checks.
  if (posix_spawnp(&pid_, "node", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // While we held this write end, reading from_ would never reach end of file after the child
  // exits.
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

JsPeer::~JsPeer() {
  if (pid_ > 0) {
    if (started_) Call(json::object{{"op", "stop"}}, 10s);
    close(to_);
    bool ended = false;
    // Allows about 5 seconds, 100 times 50 ms, for a clean exit. After SIGKILL the blocking
    // waitpid reaps the child, so no zombie stays behind.
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(50ms);
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  } else if (to_ >= 0) {
    close(to_);
  }
  if (from_ >= 0) close(from_);
}

bool JsPeer::Ready(std::chrono::seconds timeout) {
  if (started_) return true;
  if (pid_ <= 0) return false;
  const auto line = ReadLine(timeout);
  if (line.empty()) return false;
  boost::system::error_code ec;
  const auto v = json::parse(line, ec);
  if (ec || !v.is_object() || !v.as_object().contains("peerId")) return false;
  peer_id_ = json::value_to<std::string>(v.at("peerId"));
  addr_ = json::value_to<std::string>(v.at("addrs").as_array().at(0));
  started_ = true;
  return true;
}

json::object JsPeer::Call(json::object cmd, std::chrono::seconds timeout) {
  cmd["id"] = ++seq_;
  const std::string line = json::serialize(cmd) + "\n";
  if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return {{"ok", false}, {"error", "cannot write to the js peer"}};
  }
  for (;;) {
    const auto text = ReadLine(timeout);
    if (text.empty()) return {{"ok", false}, {"error", "no answer in time"}};
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_object()) continue;  // a stray line of the peer's own
    // An answer to an earlier call that timed out may still arrive; its id is lower than seq_, so
    // it is skipped.
    if (const auto* id = v.as_object().if_contains("id"); id && id->is_int64() && id->as_int64() == seq_) {
      return std::move(v.as_object());
    }
  }
}

std::string JsPeer::ReadLine(std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{from_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(from_, chunk, sizeof chunk);
    if (n <= 0) return {};
    // May hold part of a line or several; the loop cuts off one and leaves the rest for the next
    // call.
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace kestrune::testing
