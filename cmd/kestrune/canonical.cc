#include <iostream>
#include <iterator>
#include <string>

#include "cmd/kestrune/command.h"
#include "lib/json/value.h"

namespace kestrune::cli {

int RunCanonical(std::span<const std::string_view> args, Io& io) {
  bool item = false;
  for (auto a : args) {
    if (a == "--item" || a == "-item") {
      item = true;
    } else if (a == "--help" || a == "-h" || a == "-help") {
      io.out << "usage: kestrune canonical [--item] < document.json\n"
                "Writes the sorted-key encoding of the JSON document on standard input.\n"
                "  --item  remove the top-level sig_b64 member first (the signed form of posts and comments)\n";
      return kExitOk;
    } else {
      io.err << "kestrune canonical: unknown argument " << a << "\nusage: kestrune canonical [--item]\n";
      return kExitUsage;
    }
  }
  const std::string text{std::istreambuf_iterator<char>(io.in), std::istreambuf_iterator<char>()};
  auto value = json::ParseValue(text);
  if (!value) {
    io.err << "kestrune canonical: " << value.error().Text() << "\n";
    return kExitFailure;
  }
  if (item) value->Erase("sig_b64");
  std::string out = json::MarshalSorted(*value);
  out.push_back('\n');
  io.out.write(out.data(), static_cast<std::streamsize>(out.size()));
  io.out.flush();
  return io.out ? kExitOk : kExitFailure;
}

}  // namespace kestrune::cli
