// wakegate: turns signed wake requests from relay nodes into push messages.
//
// Settings are command-line flags ("-name value", "-name=value", one or two
// dashes) whose defaults come from environment variables when those are set.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "cmd/wakegate/allowlist.h"
#include "cmd/wakegate/fcm.h"
#include "cmd/wakegate/server.h"
#include "cmd/wakegate/test_bridge.h"
#include "lib/base/clock.h"
#include "lib/log/log.h"

namespace kestrune::wakegate {
namespace {

namespace asio = boost::asio;

struct Settings {
  std::string listen = ":8080";
  std::string fcm_project_id;
  std::string fcm_service_account;
  std::string fcm_endpoint = "https://fcm.googleapis.com";
  std::string allowlist;
  std::string admin_key;
  int64_t rate_limit_per_token = 6;
  std::string test_adb_bridge;
};

struct Flag {
  std::string_view name;
  const char* env;  // nullptr: no environment variable
  std::string_view help;
  std::string Settings::*text = nullptr;
  int64_t Settings::*number = nullptr;
  bool secret = false;  // its value is never shown
};

// Sorted by name: the usage text lists them in this order.
const Flag kFlags[] = {
    {"admin-key", "ADMIN_KEY", "static token for /admin/allowlist; empty disables admin endpoint", &Settings::admin_key,
     nullptr, true},
    {"allowlist", "ALLOWLIST_PATH", "path to allowlist JSON file ([\"pubkey1\", ...])", &Settings::allowlist},
    {"fcm-endpoint", "FCM_ENDPOINT", "base URL of the FCM HTTP v1 API (plain http only to a loopback address)",
     &Settings::fcm_endpoint},
    {"fcm-project-id", "FCM_PROJECT_ID", "Firebase project ID", &Settings::fcm_project_id},
    {"fcm-service-account", "FCM_SERVICE_ACCOUNT", "path to service account JSON", &Settings::fcm_service_account},
    {"listen", "LISTEN_ADDR", "HTTP listen address", &Settings::listen},
    {"rate-limit-per-token", "RATE_LIMIT_PER_TOKEN", "max wake requests per minute per (relay_pubkey,token)", nullptr,
     &Settings::rate_limit_per_token},
    {"test-adb-bridge", nullptr,
     "if set, bypass FCM and run `adb shell am start -n com.kestrune.app/.MainActivity` on the given device serial "
     "— for e2e tests only",
     &Settings::test_adb_bridge},
};

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Settings FromEnvironment() {
  Settings s;
  for (const auto& f : kFlags) {
    const char* value = f.env ? std::getenv(f.env) : nullptr;
    if (value == nullptr || *value == '\0') continue;
    if (f.text) {
      s.*(f.text) = value;
    } else if (auto n = ParseDecimal(value)) {
      s.*(f.number) = *n;  // a value that is not a number leaves the default
    }
  }
  return s;
}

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

enum class Parsed { kRun, kHelp, kBadUsage };

// Options end at the first argument that is not one, or after "--".
Parsed ParseFlags(std::span<char* const> args, Settings& s, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error = fmt::format("bad flag syntax: {}", arg);
      return Parsed::kBadUsage;
    }
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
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
      value = args[++i];
    }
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

int Fatal(std::string_view message) {
  log::Line(message);
  log::Flush();
  return 1;
}

int Run(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "wakegate";
  const Settings defaults = FromEnvironment();
  Settings settings = defaults;
  std::string error;
  const auto args =
      argc > 1 ? std::span<char* const>(argv + 1, static_cast<size_t>(argc - 1)) : std::span<char* const>();
  switch (ParseFlags(args, settings, error)) {
    case Parsed::kHelp:
      std::fputs(Usage(program, defaults).c_str(), stderr);
      return 0;
    case Parsed::kBadUsage:
      std::fprintf(stderr, "%s\n%s", error.c_str(), Usage(program, defaults).c_str());
      return 2;
    case Parsed::kRun:
      break;
  }

  const Clock& clock = SystemClock::Instance();
  asio::io_context io;
  // Blocking work (the test bridge's adb runs) stays off the network threads.
  // Declared after the io_context so that it is destroyed first.
  asio::thread_pool blocking(1);

  std::unique_ptr<FcmClient> sender;
  if (!settings.test_adb_bridge.empty()) {
    log::Printf("test-adb-bridge enabled, target device={}", settings.test_adb_bridge);
    sender = std::make_unique<AdbBridge>(settings.test_adb_bridge, blocking);
  } else {
    FcmSettings fcm{settings.fcm_project_id, settings.fcm_service_account, settings.fcm_endpoint};
    auto client = FcmHttpClient::Create(fcm, clock);
    if (!client) return Fatal(fmt::format("init fcm: {}", client.error().Text()));
    sender = std::move(*client);
  }

  Allowlist allowlist;
  if (!settings.allowlist.empty()) {
    if (auto st = LoadAllowlistFile(settings.allowlist, allowlist); !st) {
      return Fatal(fmt::format("load allowlist: {}", st.error().Text()));
    }
  }
  Limiter limiter(settings.rate_limit_per_token, clock);
  Handler handler(allowlist, limiter, *sender, clock, settings.admin_key);
  HttpServer server(io, handler);
  if (auto st = server.Listen(settings.listen); !st) return Fatal(st.error().Text());
  log::Printf("wakegate listening on {}", settings.listen);

  std::optional<Error> failure;
  server.Serve([&](Error e) {
    failure = std::move(e);
    io.stop();
  });
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return Fatal(failure ? failure->Text() : "wakegate: server stopped");
}

}  // namespace
}  // namespace kestrune::wakegate

int main(int argc, char** argv) { return kestrune::wakegate::Run(argc, argv); }
