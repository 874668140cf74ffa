// kestrune: a tool for operators and client developers.
//   kestrune <command> [arguments]
// Add a command by writing its Run function (command.h) and a row below.

#include <array>
#include <iostream>
#include <string_view>
#include <vector>

#include "cmd/kestrune/command.h"

namespace {

using kestrune::cli::Command;

constexpr std::array kCommands = {
    Command{"canonical", "[--item]", "print the sorted-key encoding of the JSON document on stdin",
            kestrune::cli::RunCanonical},
    Command{"db", "stats [--json] <file> | check <file> | backup <file> <dest>",
            "statistics, a decoding check, or a compacted copy of a database file, also of a running node",
            kestrune::cli::RunDb},
    Command{"dht", "get|providers <key> --peer <multiaddr>/p2p/<peer id> [--timeout SECONDS]",
            "print a DHT value, or the providers of a key, as the network holds them", kestrune::cli::RunDht},
    Command{"peer-id", "<key file>", "print the peer ID of a libp2p private-key file", kestrune::cli::RunPeerId},
    Command{"ping", "<multiaddr>/p2p/<peer id> [--count N] [--timeout SECONDS]",
            "dial a libp2p peer and print ping round-trip times", kestrune::cli::RunPing},
};

void Usage(std::ostream& os) {
  os << "usage: kestrune <command> [arguments]\n\ncommands:\n";
  for (const auto& c : kCommands) os << "  " << c.name << " " << c.args << "\n      " << c.summary << "\n";
  os << "\nkestrune <command> --help describes a command.\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    Usage(std::cerr);
    return kestrune::cli::kExitUsage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    Usage(std::cout);
    return kestrune::cli::kExitOk;
  }
  for (const auto& c : kCommands) {
    if (args[0] == c.name) {
      kestrune::cli::Io io{std::cin, std::cout, std::cerr};
      return c.run(std::span<const std::string_view>(args).subspan(1), io);
    }
  }
  std::cerr << "kestrune: unknown command \"" << args[0] << "\"\n\n";
  Usage(std::cerr);
  return kestrune::cli::kExitUsage;
}
