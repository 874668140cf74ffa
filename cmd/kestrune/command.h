#pragma once

// Subcommands of the kestrune tool. Each is a function over its arguments
// and three streams, so tests can run it without a process; main.cc holds
// the table that names them.

#include <iosfwd>
#include <span>
#include <string_view>

namespace kestrune::cli {

struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// Exit codes shared by all subcommands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Command {
  std::string_view name;
  std::string_view args;     // argument synopsis, e.g. "[--item]"
  std::string_view summary;  // one line for the usage text
  int (*run)(std::span<const std::string_view> args, Io& io);
};

// kestrune canonical [--item]
int RunCanonical(std::span<const std::string_view> args, Io& io);
// kestrune peer-id <key file>
int RunPeerId(std::span<const std::string_view> args, Io& io);
// kestrune dht get|providers <key> --peer <multiaddr>/p2p/<peer id> [--timeout SECONDS]
int RunDht(std::span<const std::string_view> args, Io& io);
// kestrune db stats [--json] <file> | check <file> | backup <file> <dest>
int RunDb(std::span<const std::string_view> args, Io& io);
// kestrune ping <multiaddr>/p2p/<peer id> [--count N] [--timeout SECONDS]
int RunPing(std::span<const std::string_view> args, Io& io);

}  // namespace kestrune::cli
