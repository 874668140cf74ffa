#include <ostream>
#include <string>

#include "cmd/kestrune/command.h"
#include "lib/base/file.h"
#include "lib/p2p/keys.h"
#include "lib/p2p/peer_id.h"

namespace kestrune::cli {

int RunPeerId(std::span<const std::string_view> args, Io& io) {
  constexpr std::string_view kUsage = "usage: kestrune peer-id <key file>\n";
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "-help")) {
    io.out << kUsage
           << "Prints the peer ID of a libp2p private-key file (the protobuf-encoded key,\n"
              "as the node keeps it in <storage>/libp2p_ed25519.key).\n";
    return kExitOk;
  }
  if (args.size() != 1 || args[0].empty() || args[0].starts_with("-")) {
    io.err << kUsage;
    return kExitUsage;
  }
  const std::string path(args[0]);
  auto raw = ReadFile(path);
  if (!raw) {
    io.err << "kestrune peer-id: " << path << ": " << raw.error().Text() << "\n";
    return kExitFailure;
  }
  auto key = p2p::PrivateKey::Unmarshal(*raw);
  if (!key) {
    io.err << "kestrune peer-id: " << path << ": " << key.error().Text() << "\n";
    return kExitFailure;
  }
  auto pub = key->GetPublic();
  if (!pub) {
    io.err << "kestrune peer-id: " << path << ": " << pub.error().Text() << "\n";
    return kExitFailure;
  }
  io.out << p2p::PeerId::FromPublicKey(*pub).ToString() << "\n";
  io.out.flush();
  return io.out ? kExitOk : kExitFailure;
}

}  // namespace kestrune::cli
