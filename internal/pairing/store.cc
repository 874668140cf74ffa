#include "internal/pairing/store.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "lib/limits/refusals.h"

namespace kestrune::pairing {

namespace {
void Prune(std::deque<Clock::TimePoint>& times, Clock::TimePoint now) {
  while (!times.empty() && now - times.front() > kJoinWindow) times.pop_front();
}
}  // namespace

std::string JoinRateKey(std::string_view client_addr) {
  if (client_addr.starts_with('[')) {
    const size_t close = client_addr.find(']');
    if (close == std::string_view::npos) return std::string(client_addr);
    const std::string host(client_addr.substr(1, close - 1));
    std::array<uint8_t, 16> raw{};
    if (inet_pton(AF_INET6, host.c_str(), raw.data()) != 1) return host;
    std::fill(raw.begin() + 8, raw.end(), 0);
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET6, raw.data(), text.data(), text.size()) == nullptr) return host;
    return std::string(text.data()) + "/64";
  }
  const size_t colon = client_addr.rfind(':');
  return std::string(client_addr.substr(0, colon));
}

void Store::EraseL(SessionMap::iterator it) {
  auto owned = by_owner_.find(it->second.owner);
  if (owned != by_owner_.end()) {
    std::erase(owned->second, it->first);
    if (owned->second.empty()) by_owner_.erase(owned);
  }
  sessions_.erase(it);
}

Status Store::Create(const std::string& id, const std::string& owner, Conn initiator) {
  std::lock_guard lock(mu_);
  if (sessions_.count(id)) return kErrAlreadyExists;
  const auto now = clock_.Now();
  std::vector<std::string>& owned = by_owner_[owner];
  // The owner's expired sessions make room before anything is refused.
  std::erase_if(owned, [&](const std::string& other) {
    auto it = sessions_.find(other);
    if (it == sessions_.end() || !ExpiredL(it->second, now)) return false;
    sessions_.erase(it);
    return true;
  });
  if (owned.size() >= kMaxSessionsPerKey) {
    limits::Refused(limits::Refusal::kPairingSessionsPerKey);
    return kErrTooManySessions;
  }
  owned.push_back(id);
  sessions_.emplace(id, Session{id, owner, std::move(initiator), Conn(), false, now});
  return Ok();
}

Result<Conn> Store::Join(const std::string& id, const std::string& client_addr, Conn target) {
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  auto& times = joins_[JoinRateKey(client_addr)];
  Prune(times, now);
  if (times.size() >= kMaxJoins) {
    limits::Refused(limits::Refusal::kPairingJoinRate);
    return Error(kErrRateLimited);
  }
  times.push_back(now);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Error(kErrNotFound);
  if (ExpiredL(it->second, now)) {
    EraseL(it);
    return Error(kErrNotFound);
  }
  it->second.target = std::move(target);
  it->second.has_target = true;
  return it->second.initiator;
}

std::optional<Session> Store::Lookup(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  if (ExpiredL(it->second, clock_.Now())) {
    EraseL(it);
    return std::nullopt;
  }
  return it->second;
}

void Store::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) EraseL(it);
}

void Store::EndConnection(const std::string& owner, const Conn& initiator) {
  std::lock_guard lock(mu_);
  auto owned = by_owner_.find(owner);
  if (owned == by_owner_.end()) return;
  std::erase_if(owned->second, [&](const std::string& id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !SameConn(it->second.initiator, initiator)) return false;
    sessions_.erase(it);
    return true;
  });
  if (owned->second.empty()) by_owner_.erase(owned);
}

size_t Store::CountOwned(const std::string& owner) {
  std::lock_guard lock(mu_);
  auto owned = by_owner_.find(owner);
  return owned == by_owner_.end() ? 0 : owned->second.size();
}

void Store::GC() {
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    if (ExpiredL(it->second, now)) EraseL(it);
    it = next;
  }
  for (auto it = joins_.begin(); it != joins_.end();) {
    Prune(it->second, now);
    it = it->second.empty() ? joins_.erase(it) : std::next(it);
  }
}

std::unique_ptr<PeriodicJob> StartJanitor(Store& store, const Clock& clock) {
  return std::make_unique<PeriodicJob>(clock, kJanitorInterval, [&store] { store.GC(); });
}

}  // namespace kestrune::pairing
