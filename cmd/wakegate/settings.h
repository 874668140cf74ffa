#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The wake gateway's settings: command-line flags ("-name value",
// "-name=value", one or two dashes) whose defaults come from environment
// variables when those are set.
namespace kestrune::wakegate {

struct Settings {
  std::string listen = ":8080";
  std::string fcm_project_id;
  std::string fcm_service_account;
  std::string fcm_endpoint = "https://fcm.googleapis.com";
  std::string allowlist;
  std::string admin_key;
  int64_t rate_limit_per_token = 6;
  std::string test_adb_bridge;
  int64_t max_conns = 512;
  int64_t header_timeout_sec = 10;
  int64_t body_timeout_sec = 10;
  int64_t idle_timeout_sec = 10;
};

struct Flag {
  std::string_view name;
  const char* env;  // nullptr: no environment variable
  std::string_view help;
  std::string Settings::*text = nullptr;
  int64_t Settings::*number = nullptr;
  bool secret = false;  // its value is never shown
};

// Every flag, sorted by name (the usage text lists them in this order).
std::span<const Flag> Flags();

// The built-in defaults overridden by the environment.
Settings FromEnvironment();

std::string Usage(std::string_view program, const Settings& defaults);

enum class Parsed { kRun, kHelp, kBadUsage };

// Options end at the first argument that is not one, or after "--".
Parsed ParseFlags(std::span<char* const> args, Settings& s, std::string& error);

// Why the settings cannot be served ("" when they can): the connection cap
// and the deadlines must be at least 1 (and not absurdly large).
std::string Invalid(const Settings& s);

}  // namespace kestrune::wakegate
