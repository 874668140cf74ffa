#pragma once

// Pairing sessions in memory: an initiator opens one under an identifier it
// shows the other device out of band, a target joins it, and from then on
// the node relays each side's opaque messages to the other. A session lasts
// at most five minutes from its creation.
//
// Members are the connections themselves (held weakly: a closed connection
// is simply gone), never user keys.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/router/router.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/periodic.h"

namespace kestrune::pairing {

inline constexpr ErrorId kErrAlreadyExists{"session already exists"};
inline constexpr ErrorId kErrNotFound{"session not found"};
inline constexpr ErrorId kErrRateLimited{"rate limited"};

inline constexpr auto kSessionTtl = std::chrono::minutes(5);
// Join attempts per client address (IP and port) in any 60 seconds.
inline constexpr auto kJoinWindow = std::chrono::seconds(60);
inline constexpr size_t kMaxJoins = 5;
inline constexpr auto kJanitorInterval = std::chrono::seconds(30);

using Conn = std::weak_ptr<router::ConnWriter>;

// Whether two handles name the same connection (also once it is gone).
inline bool SameConn(const Conn& a, const Conn& b) { return !a.owner_before(b) && !b.owner_before(a); }

struct Session {
  std::string id;
  Conn initiator;
  Conn target;  // empty until someone joins
  bool has_target = false;
  Clock::TimePoint created_at;
};

class Store {
 public:
  explicit Store(std::chrono::nanoseconds ttl = kSessionTtl, const Clock& clock = SystemClock::Instance())
      : ttl_(ttl), clock_(clock) {}

  // kErrAlreadyExists while the identifier is in the map, expired or not.
  Status Create(const std::string& id, Conn initiator);
  // Counts the attempt against `client_addr` first (kErrRateLimited), then
  // sets the target (replacing an earlier one) and returns the initiator.
  Result<Conn> Join(const std::string& id, const std::string& client_addr, Conn target);
  // An expired session is deleted and not found.
  std::optional<Session> Lookup(const std::string& id);
  void Delete(const std::string& id);
  // Drops expired sessions and join attempts older than the window.
  void GC();

 private:
  bool ExpiredL(const Session& s, Clock::TimePoint now) const { return now - s.created_at > ttl_; }

  const std::chrono::nanoseconds ttl_;
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::map<std::string, std::deque<Clock::TimePoint>, std::less<>> joins_;
};

// The janitor: Store::GC every 30 seconds on `clock`.
std::unique_ptr<PeriodicJob> StartJanitor(Store& store, const Clock& clock);

}  // namespace kestrune::pairing
