// TURN credentials: get_turn_credentials.
#include <string>

#include "internal/protocol/frame.h"
#include "internal/turn/credentials.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/handler.h"
#include "lib/base/clock.h"
#include "lib/json/codec.h"
#include "lib/log/log.h"

namespace kestrune::wsapi {
namespace {

// The defaults are meaningful: empty strings with a ttl_sec of 0 are what a client gets from a
// node without TURN.
struct TurnCredentialsResultWire {
  std::string turn_url;
  std::string username;
  std::string password;
  int64_t ttl_sec = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("turn_url", &TurnCredentialsResultWire::turn_url),
                                                      json::Field("username", &TurnCredentialsResultWire::username),
                                                      json::Field("password", &TurnCredentialsResultWire::password),
                                                      json::Field("ttl_sec", &TurnCredentialsResultWire::ttl_sec));
};

// The payload is not looked at; every request gets one result (all empty
// when this node has no TURN secret or URL).
asio::awaitable<void> GetTurnCredentials(Session& s, std::string_view) {
  const ServerConfig& cfg = s.Config();
  // Used only for logging. substr from position 0 can't throw, and a key shorter than eight
  // characters is taken whole.
  const std::string short_key = s.Key().substr(0, 8);
  TurnCredentialsResultWire out;
  // Either value missing is enough to skip issuing, because a credential is useless without a URL
  // and can't be made without the secret. `out` then keeps its defaults and is still sent.
  if (cfg.turn_secret.empty() || cfg.turn_url.empty()) {
    log::Printf("get_turn_credentials: turn not configured for {}", short_key);
  } else {
    const Clock& clock = cfg.clock ? *cfg.clock : SystemClock::Instance();
    // The credential is tied to the session's key and the current time in seconds, taken from the
    // configured clock if there is one.
    turn::Credential c = turn::Issue(cfg.turn_secret, s.Key(), clock.UnixSeconds());
    // The values are assigned by position, so their order must follow the member order of
    // TurnCredentialsResultWire; swapping two strings would still compile.
    out = {cfg.turn_url, std::move(c.username), std::move(c.password), turn::kCredentialTtlSeconds};
    log::Printf("get_turn_credentials: ok pubKey={} url={}", short_key, cfg.turn_url);
  }
  std::string frame = protocol::EncodeFrame("turn_credentials_result", out);
  co_await s.Reply(std::move(frame));
}

constexpr DispatchRow kRows[] = {
    {"get_turn_credentials", &GetTurnCredentials},
};

}  // namespace

std::span<const DispatchRow> TurnOperations() { return kRows; }

}  // namespace kestrune::wsapi
