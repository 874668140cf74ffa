#include "internal/pairing/store.h"

namespace kestrune::pairing {

namespace {
void Prune(std::deque<Clock::TimePoint>& times, Clock::TimePoint now) {
  while (!times.empty() && now - times.front() > kJoinWindow) times.pop_front();
}
}  // namespace

Status Store::Create(const std::string& id, Conn initiator) {
  std::lock_guard lock(mu_);
  if (sessions_.count(id)) return kErrAlreadyExists;
  sessions_.emplace(id, Session{id, std::move(initiator), Conn(), false, clock_.Now()});
  return Ok();
}

Result<Conn> Store::Join(const std::string& id, const std::string& client_addr, Conn target) {
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  auto& times = joins_[client_addr];
  Prune(times, now);
  if (times.size() >= kMaxJoins) return Error(kErrRateLimited);
  times.push_back(now);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Error(kErrNotFound);
  if (ExpiredL(it->second, now)) {
    sessions_.erase(it);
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
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void Store::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

void Store::GC() {
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  std::erase_if(sessions_, [&](const auto& kv) { return ExpiredL(kv.second, now); });
  for (auto it = joins_.begin(); it != joins_.end();) {
    Prune(it->second, now);
    it = it->second.empty() ? joins_.erase(it) : std::next(it);
  }
}

std::unique_ptr<PeriodicJob> StartJanitor(Store& store, const Clock& clock) {
  return std::make_unique<PeriodicJob>(clock, kJanitorInterval, [&store] { store.GC(); });
}

}  // namespace kestrune::pairing
