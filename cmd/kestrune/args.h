#pragma once

// Argument helpers the subcommands share.

#include <string_view>

#include "lib/base/error.h"
#include "lib/p2p/host.h"

namespace kestrune::cli {

// A whole decimal number in [1, max].
bool ParsePositive(std::string_view text, int max, int& out);

// "<multiaddr>/p2p/<peer id>": the peer and where to dial it.
Result<p2p::AddrInfo> ParsePeerAddr(std::string_view text);

}  // namespace kestrune::cli
