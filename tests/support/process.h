#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/test_dir.h"

// Test support: run a real program as a child process and watch its standard
// error line by line.
namespace kestrune::testing {

struct ProcessOptions {
  std::vector<std::string> args;               // without argv[0]
  std::map<std::string, std::string> env;      // added to (or overriding) the test's environment
  std::vector<std::string> unset_env;          // removed from the environment
  std::string cwd;                             // empty: the test's working directory
  // When set, standard output and error go to this file (created or
  // truncated) instead of being watched: for long runs that log a lot, where
  // only a post-mortem reads them. Lines() and Stdout() are then empty.
  std::string output_file;
};

class Process {
 public:
  Process(const std::string& program, const ProcessOptions& options);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Whether the child has not ended yet.
  bool Running() { return !Wait(std::chrono::milliseconds(0)); }
  // SIGTERM, then SIGKILL when it has not ended within `grace`.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Waits until a line of standard error contains `text`; returns that line.
  std::optional<std::string> WaitForLine(const std::string& text,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // All standard error lines so far.
  std::vector<std::string> Lines();
  // Standard output once the process ended (read after exit).
  std::string Stdout();

  void Signal(int sig);
  // The exit status, 128+signal if killed, or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void ReadStderr(int fd);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> exit_status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// User plus system CPU time of a process, from /proc/<pid>/stat; 0 when
// unreadable.
double CpuSeconds(pid_t pid);
// CPU time of the calling thread.
double ThreadCpuSeconds();
// Resident set size of a process in KiB (VmRSS), 0 when unreadable.
int64_t RssKiB(pid_t pid);
// Anonymous resident memory of a process in KiB (RssAnon: heap and stacks,
// not the files it maps, such as its databases), 0 when unreadable.
int64_t AnonRssKiB(pid_t pid);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();
// A port P such that the node's ports (TCP P and P+1, UDP P+2) were free a
// moment ago.
int FreeNodePort();

}  // namespace kestrune::testing
