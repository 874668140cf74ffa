/*
 * Starts an activity on an attached device by running adb as a child process. Send builds the
 * argument list and hands the blocking work to a thread pool, while RunProgram spawns the child,
 * waits for it and turns the way it ended into a Status.
 */
#include "cmd/wakegate/test_bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/log/log.h"

extern char** environ;

namespace kestrune::wakegate {

namespace asio = boost::asio;

namespace {

constexpr const char* kActivity = "com.kestrune.app/.MainActivity";

std::string ErrnoText(int err) { return std::generic_category().message(err); }

std::vector<std::string> AdbArgs(const std::string& serial) {
  return {"-s", serial, "shell", "am", "start", "-n", kActivity};
}

}  // namespace

Status RunProgram(const std::string& program, const std::vector<std::string>& args) {
  // The array only borrows the strings of the caller, which stay alive until the call returns. The
  // first entry is the program name by convention, and the null pointer marks the end.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the signal mask of the spawning thread. An empty mask lets it receive signals
  // blocked here, and it takes effect only with the flag set below.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, so rc is what gets turned into
  // text.
  const int rc = posix_spawnp(&pid, program.c_str(), &files, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return Error::Msg(fmt::format("start {}: {}", program, ErrnoText(rc)));

  int status = 0;
  // A signal handler can interrupt the wait; trying again keeps the child from being left
  // unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::Msg(fmt::format("wait for {}: {}", program, ErrnoText(errno)));
  }
  // WEXITSTATUS has a meaning only after WIFEXITED, and WTERMSIG only after WIFSIGNALED, hence the
  // order of the tests.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFEXITED(status)) return Error::Msg(fmt::format("{}: exit status {}", program, WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return Error::Msg(fmt::format("{}: killed by signal {}", program, WTERMSIG(status)));
  return Error::Msg(fmt::format("{}: ended with wait status {}", program, status));
}

asio::awaitable<Status> AdbBridge::Send(std::string token) {
  log::Printf("test-bridge: waking device {} for token {}", serial_, token);
  std::vector<std::string> args = AdbArgs(serial_);
  // The lambda owns the arguments, so the pool thread does not touch this object. The co_await
  // suspends the caller without blocking its thread, and the caller resumes on its own executor.
  auto task = [args = std::move(args)]() -> asio::awaitable<Status> { co_return RunProgram("adb", args); };
  Status result = co_await asio::co_spawn(blocking_, std::move(task), asio::use_awaitable);
  co_return result;
}

}  // namespace kestrune::wakegate
