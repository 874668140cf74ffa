#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace kestrune::config {

// Config is the node's file- and environment-driven configuration. Later
// sources override earlier ones: defaults, config.yaml, environment.
struct Config {
  int64_t port = 8765;                  // key "port"; P2P on port+1, TURN on port+2
  std::string storage_path = "./data";  // key "storage_path"
  int64_t storage_gb = 10;              // key "storage_gb"; reported, never enforced
  std::vector<std::string> bootstrap;   // key "bootstrap_nodes"; accepted and ignored
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment; unset and empty variables both read as unset.
std::optional<std::string> ProcessEnv(const std::string& name);

// The file read when -config names none, in the working directory.
inline constexpr std::string_view kDefaultConfigFile = "config.yaml";

// Load reads `file`, then overrides each key from the environment variable
// named by the key in upper case. A value that does not convert to its
// field's type fails. A missing or unparsable file is ignored without a
// message, unless `required` (a file the operator named), when it fails.
Result<Config> Load(const EnvLookup& env = ProcessEnv, const std::string& file = std::string(kDefaultConfigFile),
                    bool required = false);

// The admin API's bearer token; unset disables the admin server.
inline constexpr std::string_view kAdminTokenEnv = "ADMIN_TOKEN";

// One config.yaml key, the environment variable that overrides it, and its
// built-in default as text (for the configuration reference and its check).
struct KeyInfo {
  std::string key;
  std::string env;
  std::string default_value;
};
std::vector<KeyInfo> Keys();

// Parses an integer the lenient way configuration values and options are
// read: optional sign, decimal or 0x/0o/0b/0-prefixed, digit-separating
// underscores; the result must fit in 64 bits.
std::optional<int64_t> ParseInt(std::string_view text);

// Command-line options of the node.
struct Options {
  std::string config_file;  // empty: kDefaultConfigFile, read only if present
  std::string wakegate_url;
  std::string push_db = "relay_push.db";
  std::string media_db = "relay_media.db";
  std::string group_db = "groups.db";
  std::string channel_db = "channels.db";
  std::string user_db = "relay_users.db";
  std::string fedqueue_db = "relay_fedqueue.db";
  int64_t gossip_port = 0;
  std::string public_host = "127.0.0.1";
  int64_t turn_min_port = 49160;
  int64_t turn_max_port = 49200;
  bool turn_allow_loopback_peers = false;
  std::string turn_allow_peers;  // CIDR[,CIDR…]: special-purpose ranges TURN clients may relay to
  int64_t sfu_max_participants = 0;  // 0: the SFU's share of the open-file limit
  std::string admin_addr = "127.0.0.1:8768";
  std::string ban_db = "relay_bans.db";
  std::string neighbor_db = "relay_neighbors.db";
  // Free space (MiB) every volume holding a database keeps: writes that add
  // data are refused ("storage_full") rather than take it.
  int64_t storage_reserve_mb = 1024;
  // The most data (MiB) all the databases together may hold; 0 is no limit.
  int64_t db_budget_mb = 0;
  std::vector<std::string> bootstrap_peers;  // repeatable, each occurrence appends
  // What other nodes may make this one hold (ARCHITECTURE.md).
  int64_t dht_max_providers = 1048576;
  int64_t deliver_inflight_mb = 128;
  int64_t deliver_requests_per_hour = 50;
  int64_t deliver_contacts_per_hour = 3600;
};

struct ParsedArgs {
  enum class Action { kRun, kHelp, kVersion, kBadUsage };
  Action action = Action::kRun;
  Options options;
  std::string error;  // for kBadUsage: what was wrong
};

// Parses options written as -name value, -name=value, --name value or
// --name=value. Parsing stops at the first argument that is not an option
// ("-" counts as one) or after "--"; the rest is ignored.
ParsedArgs ParseArgs(std::span<const char* const> args);

// The usage text listing every option with its help text and default.
std::string Usage(std::string_view program);

// One command-line option: its name (without the dash), the kind of value
// the usage text names ("string", "int", "value" for a repeatable one, ""
// for a switch or an action) and its default as text ("" when none).
struct OptionInfo {
  std::string name;
  std::string kind;
  std::string default_value;
  std::string help;
};
std::vector<OptionInfo> OptionTable();

}  // namespace kestrune::config
