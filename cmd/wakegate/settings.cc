/*
 * Reads the gateway's settings from the environment and the command line and checks their ranges.
 * One table drives the environment lookup, the usage text and the flag parser; each entry points
 * at the Settings member it fills, so a new flag needs a member and a table row. FromEnvironment
 * starts from the built-in defaults, and ParseFlags then overwrites the same object in place,
 * which is how a flag beats a variable. Neither of them checks ranges: that is left to Invalid,
 * which has to see the final values.
 */
#include "cmd/wakegate/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "lib/log/log.h"

namespace kestrune::wakegate {
namespace {

// Sorted by name: the usage text lists them in this order.
const Flag kFlags[] = {
    {"admin-key", "ADMIN_KEY", "static token for /admin/allowlist; empty disables admin endpoint", &Settings::admin_key,
     nullptr, true},
    {"allowlist", "ALLOWLIST_PATH", "path to allowlist JSON file ([\"pubkey1\", ...])", &Settings::allowlist},
    {"body-timeout-sec", "BODY_TIMEOUT_SEC", "seconds to read a request body once its headers are in", nullptr,
     &Settings::body_timeout_sec},
    {"fcm-endpoint", "FCM_ENDPOINT", "base URL of the FCM HTTP v1 API (plain http only to a loopback address)",
     &Settings::fcm_endpoint},
    {"fcm-project-id", "FCM_PROJECT_ID", "Firebase project ID", &Settings::fcm_project_id},
    {"fcm-service-account", "FCM_SERVICE_ACCOUNT", "path to service account JSON", &Settings::fcm_service_account},
    {"header-timeout-sec", "HEADER_TIMEOUT_SEC", "seconds to read a request's headers", nullptr,
     &Settings::header_timeout_sec},
    {"idle-timeout-sec", "IDLE_TIMEOUT_SEC", "seconds a kept-alive connection may wait for its next request", nullptr,
     &Settings::idle_timeout_sec},
    {"listen", "LISTEN_ADDR", "HTTP listen address", &Settings::listen},
    {"max-conns", "MAX_CONNS", "max open client connections; further ones are answered 503", nullptr,
     &Settings::max_conns},
    {"rate-limit-per-token", "RATE_LIMIT_PER_TOKEN", "max wake requests per minute per (relay_pubkey,token)", nullptr,
     &Settings::rate_limit_per_token},
    {"test-adb-bridge", nullptr,
     "if set, bypass FCM and run `adb shell am start -n com.kestrune.app/.MainActivity` on the given device serial "
     "— for e2e tests only",
     &Settings::test_adb_bridge},
};

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  // std::from_chars takes a leading minus but not a plus, so the plus is removed first: "+5" reads
  // as 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The scan must reach the end of the text, so "12x" is refused instead of read as 12. A number
  // too large for int64_t sets ec, and a lone "+" is empty by now.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::span<const Flag> Flags() { return kFlags; }

Settings FromEnvironment() {
  Settings s;
  for (const auto& f : kFlags) {
    const char* value = f.env ? std::getenv(f.env) : nullptr;
    // A variable that is set but empty counts as unset, so it cannot blank out a default such as
    // the listen address.
    if (value == nullptr || *value == '\0') continue;
    // Each table row sets exactly one of text and number, so a null text means number can be
    // followed. A new row must keep to this.
    if (f.text) {
      s.*(f.text) = value;
    } else if (auto n = ParseDecimal(value)) {
      s.*(f.number) = *n;  // a value that is not a number leaves the default
    }
  }
  return s;
}

// Shows the defaults passed in, so values taken from the environment appear as defaults. Empty
// text and zero get no default note; max-conns at 512 ends in "(default 512)".
std::string Usage(std::string_view program, const Settings& defaults) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    out += fmt::format("  -{} {}\n    \t{}", f.name, f.text ? "string" : "int", f.help);
    if (f.secret) {
      // An operator secret from the environment is not printed.
    } else if (f.text && !(defaults.*(f.text)).empty()) {
      out += fmt::format(" (default {})", log::Quote(defaults.*(f.text)));
    } else if (f.number && defaults.*(f.number) != 0) {
      out += fmt::format(" (default {})", defaults.*(f.number));
    }
    out += "\n";
  }
  return out;
}

Parsed ParseFlags(std::span<char* const> args, Settings& s, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or a word without a dash ends the options. What follows is not examined, and the
    // result is still kRun.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // With one or two dashes removed, this catches "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error = fmt::format("bad flag syntax: {}", arg);
      return Parsed::kBadUsage;
    }
    // Unset means that no "=" was given. "-listen=" carries a present but empty value and so does
    // not take the next argument.
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Returns at once; flags before this one have already been written to the settings.
    if (name == "h" || name == "help") return Parsed::kHelp;
    const auto flag = std::find_if(std::begin(kFlags), std::end(kFlags), [&](const Flag& f) { return f.name == name; });
    if (flag == std::end(kFlags)) {
      error = fmt::format("flag provided but not defined: -{}", name);
      return Parsed::kBadUsage;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error = fmt::format("flag needs an argument: -{}", name);
        return Parsed::kBadUsage;
      }
      // The next argument is taken whatever it looks like, so "-listen -h" stores "-h". Advancing
      // the index keeps the loop from reading it as a flag.
      value = args[++i];
    }
    // Unlike in the environment, an empty text is stored here, so "-admin-key=" clears a key that
    // came from a variable.
    if (flag->text) {
      s.*(flag->text) = std::string(*value);
    } else if (auto n = ParseDecimal(*value)) {
      s.*(flag->number) = *n;
    } else {
      error = fmt::format("invalid value {} for flag -{}: parse error", log::Quote(*value), name);
      return Parsed::kBadUsage;
    }
  }
  return Parsed::kRun;
}

std::string Invalid(const Settings& s) {
  // The caps are 1048576 connections and 86400 seconds, which is one day. "-max-conns=0" parses
  // well and is turned down only here.
  const struct {
    std::string_view flag;
    int64_t value, max;
  } bounded[] = {
      {"max-conns", s.max_conns, 1 << 20},
      {"header-timeout-sec", s.header_timeout_sec, 86400},
      {"body-timeout-sec", s.body_timeout_sec, 86400},
      {"idle-timeout-sec", s.idle_timeout_sec, 86400},
  };
  // Only the first value out of range is reported, in the order of this list.
  for (const auto& b : bounded) {
    if (b.value < 1 || b.value > b.max) {
      return fmt::format("invalid value {} for flag -{}: must be from 1 to {}", b.value, b.flag, b.max);
    }
  }
  return "";
}

}  // namespace kestrune::wakegate
