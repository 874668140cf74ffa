#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "config/config.h"

namespace kestrune::config {
namespace {

struct Flag {
  std::string_view name;
  std::string_view help;
  std::string Options::*text = nullptr;
  int64_t Options::*number = nullptr;
  bool repeatable = false;  // bootstrap-peer
  // A switch: "-name" alone sets it; "-name=<bool>" sets it to the value.
  bool Options::*boolean = nullptr;
  // A number outside [min, max] is refused.
  int64_t min = INT64_MIN;
  int64_t max = INT64_MAX;
};

constexpr int64_t kNoMax = INT64_MAX;

// The boolean texts a switch accepts after "=".
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Sorted by name: the usage text lists them in this order.
const Flag kFlags[] = {
    {"admin-addr", "bind address for the admin UI (empty disables)", &Options::admin_addr},
    {"ban-db", "path to the moderation ban list database", &Options::ban_db},
    {"bootstrap-peer", "libp2p multiaddr of a bootstrap relay (repeatable)", nullptr, nullptr, true},
    {"channel-db", "path to the channel database (state, posts, comments, subscriptions, handles)",
     &Options::channel_db},
    {"config", "config.yaml to read, which must then exist and parse (default: config.yaml in the working "
               "directory, if present)",
     &Options::config_file},
    {"db-budget-mb",
     "most data in MiB all the databases together may hold; writes that add more are refused (0 = no limit)",
     nullptr, &Options::db_budget_mb, false, nullptr, 0},
    {"deliver-contacts-per-hour",
     "envelopes other than first-contact requests one node may hand over for one recipient per hour",
     nullptr, &Options::deliver_contacts_per_hour, false, nullptr, 1, UINT32_MAX},
    {"deliver-inflight-mb",
     "MiB of envelopes other nodes may have in flight to this one at once (at least 16; each node a quarter)",
     nullptr, &Options::deliver_inflight_mb, false, nullptr, 16, int64_t{1} << 20},
    {"deliver-requests-per-hour", "first-contact requests one node may hand over for one recipient per hour",
     nullptr, &Options::deliver_requests_per_hour, false, nullptr, 1, UINT32_MAX},
    {"dht-max-providers", "DHT provider records kept for other nodes (each node may hold a quarter)", nullptr,
     &Options::dht_max_providers, false, nullptr, 1},
    {"fedqueue-db", "path to the federation pending-forward queue database", &Options::fedqueue_db},
    {"gossip-port", "libp2p TCP port for gossip; 0 reuses the DHT host on Port+1 (informational, forward-compat)",
     nullptr, &Options::gossip_port},
    {"group-db", "path to the group state database", &Options::group_db},
    {"media-db", "path to the media blob database", &Options::media_db},
    {"neighbor-db", "path to the federation neighbour list database", &Options::neighbor_db},
    {"public-host", "external hostname/IP for TURN URL announcements", &Options::public_host},
    {"push-db", "path to the push token database", &Options::push_db},
    {"sfu-max-participants",
     "call participants the node holds at once, one UDP socket each (0: sized from the open-file limit)", nullptr,
     &Options::sfu_max_participants, false, nullptr, 0},
    {"storage-reserve-mb",
     "free space in MiB kept on every volume holding a database; writes that add data are refused rather than take it",
     nullptr, &Options::storage_reserve_mb, false, nullptr, 0},
    {"turn-allow-loopback-peers", "let TURN clients relay to loopback peers (tests on one machine only)", nullptr,
     nullptr, false, &Options::turn_allow_loopback_peers},
    {"turn-allow-peers",
     "comma-separated CIDR ranges TURN clients may relay to although private, link-local or otherwise not "
     "public (private deployments)",
     &Options::turn_allow_peers},
    {"turn-max-port", "TURN media-relay UDP range end (inclusive)", nullptr, &Options::turn_max_port},
    {"turn-min-port", "TURN media-relay UDP range start (open this range in the firewall)", nullptr,
     &Options::turn_min_port},
    {"user-db", "path to the durable user registry database", &Options::user_db},
    {"version", "print the version and exit"},
    {"wakegate-url", "wakegate /wake endpoint URL (empty disables push)", &Options::wakegate_url},
};

const Flag* FindFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

ParsedArgs ParseArgs(std::span<const char* const> args) {
  ParsedArgs out;
  auto bad = [&](std::string msg) {
    out.action = ParsedArgs::Action::kBadUsage;
    out.error = std::move(msg);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends parsing
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad(fmt::format("bad flag syntax: {}", arg));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      out.action = ParsedArgs::Action::kHelp;
      return out;
    }
    const Flag* flag = FindFlag(name);
    if (flag == nullptr) return bad(fmt::format("flag provided but not defined: -{}", name));
    if (flag->name == "version") {
      out.action = ParsedArgs::Action::kVersion;
      return out;
    }
    if (flag->boolean) {
      const std::optional<bool> on = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!on) return bad(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      out.options.*(flag->boolean) = *on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (flag->repeatable) {
      out.options.bootstrap_peers.emplace_back(*value);
    } else if (flag->text) {
      out.options.*(flag->text) = std::string(*value);
    } else if (flag->number) {
      auto n = ParseInt(*value);
      if (!n) return bad(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
      if (*n < flag->min || *n > flag->max) {
        if (flag->min == 0 && flag->max == kNoMax) {
          return bad(fmt::format("invalid value \"{}\" for flag -{}: must not be negative", *value, name));
        }
        if (flag->max == kNoMax) {
          return bad(fmt::format("invalid value \"{}\" for flag -{}: must be at least {}", *value, name, flag->min));
        }
        return bad(fmt::format("invalid value \"{}\" for flag -{}: must be between {} and {}", *value, name,
                               flag->min, flag->max));
      }
      out.options.*(flag->number) = *n;
    }
  }
  return out;
}

std::string Usage(std::string_view program) {
  const Options defaults;
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    std::string kind = f.text ? " string" : f.number ? " int" : f.repeatable ? " value" : "";
    out += fmt::format("  -{}{}\n    \t{}", f.name, kind, f.help);
    if (f.text && !(defaults.*(f.text)).empty()) out += fmt::format(" (default \"{}\")", defaults.*(f.text));
    if (f.number && defaults.*(f.number) != 0) out += fmt::format(" (default {})", defaults.*(f.number));
    out += "\n";
  }
  return out;
}

std::vector<OptionInfo> OptionTable() {
  const Options defaults;
  std::vector<OptionInfo> out;
  for (const auto& f : kFlags) {
    OptionInfo o{std::string(f.name), "", "", std::string(f.help)};
    if (f.text) {
      o.kind = "string";
      o.default_value = defaults.*(f.text);
    } else if (f.number) {
      o.kind = "int";
      o.default_value = std::to_string(defaults.*(f.number));
    } else if (f.repeatable) {
      o.kind = "value";
    } else if (f.boolean) {
      o.default_value = defaults.*(f.boolean) ? "true" : "false";
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace kestrune::config
