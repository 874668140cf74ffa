/*
 * Runs a program as a child process with fork and execve, then reports its output, exit status,
 * CPU time and memory. When output is watched, a reader thread splits standard error into lines
 * under mu_ and wakes WaitForLine through cv_, while standard output stays in its pipe until
 * Stdout reads it. Wait reaps the child and records exit_status_, which from then on keeps Signal
 * and the destructor from using a pid the kernel may have given to another process. The port
 * helpers probe by binding and closing again, so a port they return is not reserved.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kestrune::testing {

Process::Process(const std::string& program, const ProcessOptions& options) {
  const bool to_file = !options.output_file.empty();
  int err_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (to_file) {
    err_pipe[1] = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err_pipe[1] < 0) throw std::runtime_error("open " + options.output_file);
    // Both streams share one open file description and so one offset; opening the file twice would
    // let them overwrite each other.
    out_pipe[1] = err_pipe[1];
  } else if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before the additions, so a name in both unset_env and env ends up set.
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These pointers, like those in argv below, refer into the string vectors, which must not change
  // before execve. Building them before fork also matters: another thread may hold the allocator's
  // lock at that moment, so the child should not allocate.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Resolved before the child's chdir, which would otherwise change what a relative program path
  // means.
  const std::string abs_program = std::filesystem::absolute(program).string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The copies made by dup2 lose close-on-exec and survive execve, while the originals close
    // there.
    dup2(err_pipe[1], STDERR_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    // A signal mask is inherited through fork and execve; a SIGTERM blocked in the test would stay
    // blocked in the child and Stop would have to wait out its grace time.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // _exit skips the exit handlers and stdio buffers copied from the parent. Status 126 means
    // chdir failed, 127 that execve did.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(abs_program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // As long as the parent held this write end, the reader would not see end of file.
  close(err_pipe[1]);
  if (to_file) {
    eof_ = true;  // nothing to watch
    return;
  }
  close(out_pipe[1]);
  stdout_fd_ = out_pipe[0];
  reader_ = std::thread([this, fd = err_pipe[0]] { ReadStderr(fd); });
}

void Process::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (Wait(grace)) return;
  Signal(SIGKILL);
  Wait();
}

Process::~Process() {
  if (!exit_status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

void Process::ReadStderr(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    // Taken after the blocking read, so a quiet child does not hold up Lines or WaitForLine. Reads
    // of "ab\ncd" and then "e\n" give the lines "ab" and "cde".
    std::lock_guard lock(mu_);
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  // A last line without a newline still counts.
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  cv_.notify_all();
}

std::optional<std::string> Process::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // The scan starts at the first line on each wake-up, so text logged before the call also
  // matches. End of file ends the wait early; with an output file eof_ is set from the start.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return eof_;
  });
  return found;
}

std::vector<std::string> Process::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

// Reads to end of file, so it blocks while the child holds the pipe open, and it consumes what it
// returns.
std::string Process::Stdout() {
  std::string out;
  if (stdout_fd_ < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(stdout_fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

void Process::Signal(int sig) {
  if (!exit_status_) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit(3) gives 3, and death by SIGKILL (9) gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Joining first means that Lines is complete once a status has been returned.
      if (reader_.joinable()) reader_.join();
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {
// A "Name:   N kB" line of /proc/<pid>/status, 0 when unreadable.
int64_t StatusKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow directly, so a longer field name with the same start does not match.
    // From "VmRSS:   2048 kB" atoll skips the blanks and stops at the unit, giving 2048.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::atoll(line.c_str() + field.size() + 1);
    }
  }
  return 0;
}
}  // namespace

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain blanks or ")", so fields are
  // counted from the last one.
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

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int64_t RssKiB(pid_t pid) { return StatusKiB(pid, "VmRSS"); }
int64_t AnonRssKiB(pid_t pid) { return StatusKiB(pid, "RssAnon"); }

int FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

namespace {

bool PortFree(int type, int port) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Binding the wildcard address makes a port held on any local IPv4 address count as taken.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

int FreeNodePort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int p = FreeTcpPort();
    // With p at most 65533, p + 2 stays within 65535.
    if (p < 1024 || p > 65533) continue;
    if (PortFree(SOCK_STREAM, p) && PortFree(SOCK_STREAM, p + 1) && PortFree(SOCK_DGRAM, p + 2)) return p;
  }
  return FreeTcpPort();
}

}  // namespace kestrune::testing
