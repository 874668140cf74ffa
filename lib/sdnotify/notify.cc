#include "lib/sdnotify/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kestrune::sdnotify {
namespace {

std::optional<std::string_view> Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string_view(v);
}

template <typename T>
std::optional<T> ParseUnsigned(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::string> SocketPathBytes(std::string_view notify_socket) {
  if (notify_socket.empty() || (notify_socket[0] != '/' && notify_socket[0] != '@')) {
    return Error::Msg("not an absolute path or an abstract name starting with '@'");
  }
  if (notify_socket.size() > sizeof(sockaddr_un::sun_path) || (notify_socket[0] == '@' && notify_socket.size() < 2)) {
    return Error::Msg("name too long or empty");
  }
  std::string bytes(notify_socket);
  if (bytes[0] == '@') bytes[0] = '\0';
  return bytes;
}

std::optional<std::chrono::microseconds> WatchdogInterval(std::optional<std::string_view> usec,
                                                          std::optional<std::string_view> pid, pid_t self) {
  if (!usec) return std::nullopt;
  const auto total = ParseUnsigned<uint64_t>(*usec);
  if (!total || *total == 0) return std::nullopt;
  if (pid) {
    const auto owner = ParseUnsigned<pid_t>(*pid);
    if (!owner || *owner != self) return std::nullopt;
  }
  // At least 1 µs, so a tiny limit still pings (as often as it can).
  return std::chrono::microseconds(std::max<uint64_t>(*total / 2, 1));
}

Result<Notifier> Notifier::Open(std::string_view notify_socket, std::optional<std::chrono::microseconds> watchdog) {
  auto path = SocketPathBytes(notify_socket);
  if (!path) return path.error().Wrap(std::string(kNotifySocketEnv));
  Notifier n;
  n.fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (n.fd_ < 0) return Error::Msg(std::string("notify socket: ") + std::strerror(errno));
  n.path_ = std::move(*path);
  n.watchdog_ = watchdog;
  return n;
}

Result<Notifier> Notifier::FromEnvironment() {
  const auto socket = Env(kNotifySocketEnv);
  if (!socket) return Notifier();
  return Open(*socket, WatchdogInterval(Env(kWatchdogUsecEnv), Env(kWatchdogPidEnv), ::getpid()));
}

Notifier::Notifier(Notifier&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), watchdog_(other.watchdog_) {}

Notifier& Notifier::operator=(Notifier&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    watchdog_ = other.watchdog_;
  }
  return *this;
}

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

Status Notifier::Send(std::string_view state) const {
  if (fd_ < 0) return Ok();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  // An abstract name's length is the address length: no terminating NUL.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
  ssize_t n;
  do {
    n = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::Msg(std::string("notify: ") + std::strerror(errno));
  return Ok();
}

}  // namespace kestrune::sdnotify
