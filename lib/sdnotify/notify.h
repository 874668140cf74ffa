#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

// The service manager's readiness protocol: state lines ("READY=1",
// "STOPPING=1", "WATCHDOG=1") sent as datagrams to the unix socket that
// NOTIFY_SOCKET names. Without NOTIFY_SOCKET every call does nothing, so the
// programs behave the same when started by hand.
namespace kestrune::sdnotify {

// Every environment variable this module reads.
inline constexpr std::string_view kNotifySocketEnv = "NOTIFY_SOCKET";
inline constexpr std::string_view kWatchdogUsecEnv = "WATCHDOG_USEC";
inline constexpr std::string_view kWatchdogPidEnv = "WATCHDOG_PID";
inline constexpr std::string_view kEnvVars[] = {kNotifySocketEnv, kWatchdogUsecEnv, kWatchdogPidEnv};

// The sun_path bytes for a NOTIFY_SOCKET value: an absolute path, or an
// abstract name written with a leading '@' (which becomes a NUL byte).
// Anything else, or a name that does not fit sun_path, is an error.
Result<std::string> SocketPathBytes(std::string_view notify_socket);

// How often to ping when the manager watches this process: half of
// WATCHDOG_USEC, and only when WATCHDOG_PID is unset or names `self`.
// Unset, zero or malformed values mean no watchdog.
std::optional<std::chrono::microseconds> WatchdogInterval(std::optional<std::string_view> usec,
                                                          std::optional<std::string_view> pid, pid_t self);

class Notifier {
 public:
  // One that sends nothing.
  Notifier() = default;
  // Sends to `notify_socket` (a NOTIFY_SOCKET value); `watchdog` is the ping
  // interval, if any.
  static Result<Notifier> Open(std::string_view notify_socket,
                               std::optional<std::chrono::microseconds> watchdog = std::nullopt);
  // From this process's environment. A NOTIFY_SOCKET that cannot be used is
  // an error (the caller logs it and goes on with a notifier that sends
  // nothing).
  static Result<Notifier> FromEnvironment();

  Notifier(Notifier&& other) noexcept;
  Notifier& operator=(Notifier&& other) noexcept;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  bool Enabled() const { return fd_ >= 0; }
  std::optional<std::chrono::microseconds> Watchdog() const { return Enabled() ? watchdog_ : std::nullopt; }

  // Sends one datagram of newline-separated state lines. Safe from any
  // thread. Ok and nothing sent when disabled.
  Status Send(std::string_view state) const;

 private:
  int fd_ = -1;
  std::string path_;  // sun_path bytes
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace kestrune::sdnotify
