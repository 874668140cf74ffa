#include "cmd/kestrune/args.h"

#include <charconv>

namespace kestrune::cli {

bool ParsePositive(std::string_view text, int max, int& out) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > max) return false;
  out = v;
  return true;
}

Result<p2p::AddrInfo> ParsePeerAddr(std::string_view text) {
  auto addr = p2p::Multiaddr::Parse(text);
  if (!addr) return addr.error();
  auto info = p2p::AddrInfo::FromP2pAddr(*addr);
  if (!info || info->addrs.empty()) return Error::Msg("need an address ending in /p2p/<peer id>");
  return info;
}

}  // namespace kestrune::cli
