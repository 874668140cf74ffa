#pragma once

// Pairing sessions in memory: an initiator opens one under an identifier it
// shows the other device out of band, a target joins it, and from then on
// the node relays each side's opaque messages to the other. A session lasts
// at most five minutes from its creation.
//
// Members are the connections themselves (held weakly: a closed connection
// is simply gone), never user keys. Sessions are free to open and kept in
// memory, so each key may hold only kMaxSessionsPerKey at once (the key is
// the one the initiator authenticated with), and they are indexed by that
// key so that counting and ending them never walks all sessions.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/router/router.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/periodic.h"

namespace kestrune::pairing {

inline constexpr ErrorId kErrAlreadyExists{"session already exists"};
inline constexpr ErrorId kErrNotFound{"session not found"};
inline constexpr ErrorId kErrRateLimited{"rate limited"};
inline constexpr ErrorId kErrTooManySessions{"too many sessions"};

inline constexpr auto kSessionTtl = std::chrono::minutes(5);
// Join attempts per client address in any 60 seconds. The address is the
// host's, not the connection's: a new connection must not buy five more
// guesses at an identifier (see JoinRateKey).
inline constexpr auto kJoinWindow = std::chrono::seconds(60);
inline constexpr size_t kMaxJoins = 5;
// Open sessions (expired ones not counted) per initiating key.
inline constexpr size_t kMaxSessionsPerKey = 16;
inline constexpr auto kJanitorInterval = std::chrono::seconds(30);

using Conn = std::weak_ptr<router::ConnWriter>;

// Whether two handles name the same connection (also once it is gone).
inline bool SameConn(const Conn& a, const Conn& b) { return !a.owner_before(b) && !b.owner_before(a); }

struct Session {
  std::string id;
  std::string owner;  // the initiator's key text
  Conn initiator;
  Conn target;  // empty until someone joins
  bool has_target = false;
  Clock::TimePoint created_at;
};

class Store {
 public:
  explicit Store(std::chrono::nanoseconds ttl = kSessionTtl, const Clock& clock = SystemClock::Instance())
      : ttl_(ttl), clock_(clock) {}

  // kErrAlreadyExists while the identifier is in the map, expired or not;
  // kErrTooManySessions (counted) when `owner` already holds
  // kMaxSessionsPerKey sessions that have not expired (expired ones are
  // dropped here).
  Status Create(const std::string& id, const std::string& owner, Conn initiator);
  // Counts the attempt against the client's host (JoinRateKey of
  // `client_addr`, "ip:port") first: kErrRateLimited, counted. Then sets the
  // target (replacing an earlier one) and returns the initiator.
  Result<Conn> Join(const std::string& id, const std::string& client_addr, Conn target);
  // An expired session is deleted and not found.
  std::optional<Session> Lookup(const std::string& id);
  void Delete(const std::string& id);
  // Deletes the sessions `initiator` opened under `owner`: its connection
  // has ended.
  void EndConnection(const std::string& owner, const Conn& initiator);
  // Drops expired sessions and join attempts older than the window.
  void GC();

  // Sessions held by `owner`, expired ones included until dropped.
  size_t CountOwned(const std::string& owner);

 private:
  using SessionMap = std::unordered_map<std::string, Session>;
  bool ExpiredL(const Session& s, Clock::TimePoint now) const { return now - s.created_at > ttl_; }
  // Removes the session and its place in its owner's index.
  void EraseL(SessionMap::iterator it);

  const std::chrono::nanoseconds ttl_;
  const Clock& clock_;
  std::mutex mu_;
  SessionMap sessions_;
  // Owner key text → identifiers of its sessions (at most
  // kMaxSessionsPerKey, so a list is as quick as a set).
  std::unordered_map<std::string, std::vector<std::string>> by_owner_;
  std::unordered_map<std::string, std::deque<Clock::TimePoint>> joins_;
};

// What join attempts are counted by: the host part of "ip:port" or
// "[ipv6]:port". An IPv6 host is counted by its /64, the block one
// subscriber line is usually given; anything that does not parse counts as
// itself.
std::string JoinRateKey(std::string_view client_addr);

// The janitor: Store::GC every 30 seconds on `clock`.
std::unique_ptr<PeriodicJob> StartJanitor(Store& store, const Clock& clock);

}  // namespace kestrune::pairing
