#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "cmd/kestrune/args.h"
#include "cmd/kestrune/command.h"
#include "internal/handles/validator.h"
#include "internal/identity/record.h"
#include "lib/kad/dht.h"
#include "lib/p2p/cid.h"
#include "lib/p2p/host.h"
#include "lib/p2p/multiaddr.h"

namespace kestrune::cli {
namespace {

constexpr std::string_view kDhtUsage =
    "usage: kestrune dht get <key> --peer <multiaddr>/p2p/<peer id> [--timeout SECONDS]\n"
    "       kestrune dht providers <key text or CID> --peer <multiaddr>/p2p/<peer id> [--timeout SECONDS]\n";

constexpr std::string_view kDhtHelp =
    "Asks the network through the given peer, as a DHT client with a fresh identity.\n"
    "  get        prints the value stored under <key> (for example /kestrune/user/alice),\n"
    "             chosen and checked as the nodes choose and check it\n"
    "  providers  prints the peer IDs that provide <key text>, one per line; the content ID\n"
    "             is the raw identity CID of the text (/kestrune/presence/<key>,\n"
    "             /kestrune/homenode/<key>), or the text itself when it is a CID (b…, z…)\n"
    "Exits 1 when nothing is found.\n"
    "  --timeout SECONDS  limit for the dial and the search (default 10)\n";

}  // namespace

int RunDht(std::span<const std::string_view> args, Io& io) {
  std::string_view verb, key, peer_text;
  int timeout_s = 10;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h" || a == "-help") {
      io.out << kDhtUsage << kDhtHelp;
      return kExitOk;
    }
    if ((a == "--peer" || a == "-peer") && i + 1 < args.size()) {
      peer_text = args[++i];
    } else if ((a == "--timeout" || a == "-timeout") && i + 1 < args.size()) {
      if (!ParsePositive(args[++i], 3600, timeout_s)) {
        io.err << "kestrune dht: invalid value \"" << args[i] << "\" for " << a << "\n" << kDhtUsage;
        return kExitUsage;
      }
    } else if (verb.empty() && !a.starts_with("-")) {
      verb = a;
    } else if (key.empty() && !verb.empty()) {
      key = a;
    } else {
      io.err << "kestrune dht: unexpected argument " << a << "\n" << kDhtUsage;
      return kExitUsage;
    }
  }
  if ((verb != "get" && verb != "providers") || key.empty() || peer_text.empty()) {
    io.err << kDhtUsage;
    return kExitUsage;
  }
  auto info = ParsePeerAddr(peer_text);
  if (!info) {
    io.err << "kestrune dht: " << peer_text << ": " << info.error().Text() << "\n";
    return kExitUsage;
  }

  const p2p::Duration timeout = std::chrono::seconds(timeout_s);
  p2p::HostConfig hc;
  hc.threads = 1;
  hc.dial_timeout = timeout;
  auto host = p2p::Host::Create(std::move(hc));
  if (!host) {
    io.err << "kestrune dht: " << host.error().Text() << "\n";
    return kExitFailure;
  }
  auto validator = std::make_shared<kad::NamespacedValidator>();
  validator->Add("kestrune", std::make_shared<handles::RecordValidator>(identity::VerifyRecord));
  kad::Config kc;
  kc.server_mode = false;  // we only ask
  kc.validator = std::move(validator);
  auto dht = kad::Dht::Create(**host, std::move(kc));
  if (!dht) {
    io.err << "kestrune dht: " << dht.error().Text() << "\n";
    return kExitFailure;
  }

  int rc = kExitFailure;
  (*host)->RunBlocking([&]() -> p2p::Task<void> {
    Status connected = co_await (*host)->Connect(*info, timeout);
    if (!connected) {
      io.err << "kestrune dht: dial " << peer_text << ": " << connected.error().Text() << "\n";
      co_return;
    }
    (*dht)->AddPeer(info->id);
    if (verb == "get") {
      auto value = co_await (*dht)->GetValue(std::string(key), timeout);
      if (!value) {
        io.err << "kestrune dht: get " << key << ": " << value.error().Text() << "\n";
        co_return;
      }
      io.out << AsText(*value) << "\n";
      rc = kExitOk;
      co_return;
    }
    auto cid = key.starts_with("/") ? Result<p2p::Cid>(p2p::Cid::RawIdentity(key)) : p2p::Cid::Parse(key);
    if (!cid) {
      io.err << "kestrune dht: " << key << ": " << cid.error().Text() << "\n";
      rc = kExitUsage;
      co_return;
    }
    auto found = co_await (*dht)->FindProviders(*cid, 0, timeout);
    if (found.empty()) {
      io.err << "kestrune dht: no providers of " << key << "\n";
      co_return;
    }
    for (const auto& p : found) io.out << p.id.ToString() << "\n";
    rc = kExitOk;
  });
  (*dht)->Close();
  (void)(*host)->Close();
  return rc;
}

}  // namespace kestrune::cli
