#pragma once

// What the node process sets up for itself before and around its services:
// its file descriptor limit, allocator, threads and shutdown steps.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace kestrune::node {

// Runs an io_context until it is stopped. A handler that throws is logged
// and the thread goes on serving the others.
void RunLogged(boost::asio::io_context& io, std::string_view what);

// Many clients each hold a socket: take every file descriptor the system
// allows this process (the soft limit raised to the hard one).
void RaiseOpenFileLimit();

// Fixes glibc's allocator settings (see process.cc).
void TuneAllocator();

// The cores this process may run on: its affinity mask (a cpuset, taskset),
// not every core the machine has.
unsigned UsableCores();

// Shutdown runs these in reverse order of registration, each announced by
// a log line ("shutdown: <what>"), so that a step that hangs shows itself.
class Closers {
 public:
  void Add(std::string what, std::function<void()> fn) { steps_.emplace_back(std::move(what), std::move(fn)); }
  void RunAll();

 private:
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
};

}  // namespace kestrune::node
