#include "internal/adminapi/handlers.h"

#include <sodium.h>

#include <optional>

#include "internal/adminapi/assets.h"
#include "internal/crypto/keys.h"
#include "lib/metrics/exposition.h"
#include "lib/log/log.h"

namespace kestrune::adminapi {
namespace {

struct ErrorBody {
  std::string error;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("error", &ErrorBody::error));
};
struct OkBody {
  bool ok = true;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("ok", &OkBody::ok));
};
struct KickedBody {
  bool kicked = false;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("kicked", &KickedBody::kicked));
};
struct LinesBody {
  std::vector<std::string> lines;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("lines", &LinesBody::lines));
};
struct SuggestionsBody {
  std::vector<std::string> suggestions;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("suggestions", &SuggestionsBody::suggestions));
};

// API answers are never cached and never sniffed.
Response Json(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(body);
  r.body += '\n';
  return r;
}

template <class T>
Response WriteJson(int status, const T& v) {
  return Json(status, json::Encode(v));
}

Response Fail(int status, std::string text) { return WriteJson(status, ErrorBody{std::move(text)}); }

Response Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(body);
  return r;
}

Response NotFound() { return Text(404, "404 page not found\n"); }

Response GetOnly() {
  Response r = Text(405, "405 method not allowed\n");
  r.headers.emplace_back("Allow", "GET");
  return r;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of `target` with its %XX escapes decoded; false when an escape
// is malformed.
bool DecodePath(std::string_view target, std::string& out) {
  target = target.substr(0, target.find_first_of("?#"));
  out.clear();
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out += target[i];
      continue;
    }
    const int hi = i + 1 < target.size() ? HexDigit(target[i + 1]) : -1;
    const int lo = i + 2 < target.size() ? HexDigit(target[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

template <class T>
bool DecodeBody(const Request& req, T& out) {
  return static_cast<bool>(json::DecodeInto(req.body, out));
}

// The rest of `path` after `prefix`, when it starts with it.
bool Under(const std::string& path, std::string_view prefix, std::string& rest) {
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  rest = path.substr(prefix.size());
  return true;
}

// The key text of a public key an operator typed (any base64 spelling of
// it): bans, unbans and kicks name clients by the text they authenticate
// with, so anything else could never match and is refused.
std::optional<Response> KeyTextOr400(std::string_view typed, std::string& key) {
  if (typed.empty()) return Fail(400, "missing pubkey");
  auto canonical = crypto::CanonicalPublicKeyText(typed);
  if (!canonical) return Fail(400, "invalid pubkey");
  key = std::move(*canonical);
  return std::nullopt;
}

}  // namespace

bool TokenMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (authorization.substr(0, kPrefix.size()) != kPrefix) return false;
  authorization.remove_prefix(kPrefix.size());
  // Digests of equal size, compared in constant time: neither the place of
  // the first difference nor the token's length shows in the timing.
  unsigned char a[crypto_generichash_BYTES], b[crypto_generichash_BYTES];
  crypto_generichash(a, sizeof a, reinterpret_cast<const unsigned char*>(authorization.data()), authorization.size(),
                     nullptr, 0);
  crypto_generichash(b, sizeof b, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
  return sodium_memcmp(a, b, sizeof a) == 0;
}

Response Handler::Handle(const Request& req) {
  std::string path;
  if (!DecodePath(req.target, path)) return Text(400, "400 Bad Request\n");
  // Probes (a load balancer, systemd, an orchestrator) hold no token; the
  // answer tells them nothing beyond which part is down.
  if (path == "/healthz") return Health(req);
  const bool metrics = path == "/metrics";
  if (metrics || path.rfind("/api/", 0) == 0) {
    if (!TokenMatches(req.authorization, token_)) return Text(401, "{\"error\":\"unauthorized\"}\n");
    return metrics ? Metrics(req) : Api(req, path);
  }
  return Static(req, path);
}

Response Handler::Health(const Request& req) {
  if (req.method != "GET") return GetOnly();
  const std::vector<std::string> problems = deps_.HealthProblems();
  if (problems.empty()) return Text(200, "ok");
  std::string body;
  for (const auto& p : problems) {
    if (!body.empty()) body += "; ";
    body += p;
  }
  return Text(503, std::move(body));
}

Response Handler::Metrics(const Request& req) {
  if (req.method != "GET") return GetOnly();
  Response r = Text(200, deps_.MetricsText());
  r.content_type = std::string(metrics::kContentType);
  return r;
}

Response Handler::Api(const Request& req, const std::string& path) {
  const std::string& m = req.method;
  std::string rest;

  if (path == "/api/stats") return WriteJson(200, deps_.Stats());
  if (path == "/api/clients") return WriteJson(200, deps_.Clients());
  if (path == "/api/queue") {
    auto q = deps_.Queue();
    if (!q) {
      log::Printf("admin: queue count failed: {}", q.error().Text());
      return WriteJson(200, std::vector<QueueEntry>{});
    }
    return WriteJson(200, *q);
  }
  if (path == "/api/users") {
    auto u = deps_.Users();
    if (!u) {
      log::Printf("admin: users list failed: {}", u.error().Text());
      return WriteJson(200, std::vector<UserEntry>{});
    }
    return WriteJson(200, *u);
  }
  if (path == "/api/logs") return WriteJson(200, LinesBody{deps_.Logs()});

  if (path == "/api/moderation/ban") {
    if (m != "POST") return Fail(405, "method");
    BanRequest body;
    if (!DecodeBody(req, body)) return Fail(400, "bad json");
    std::string key;
    if (auto refused = KeyTextOr400(body.pubkey, key)) return *refused;
    if (Status st = deps_.Ban(key, body.reason); !st) return Fail(500, st.error().Text());
    (void)deps_.Kick(key);
    return WriteJson(200, OkBody{});
  }
  if (path == "/api/moderation/bans") {
    auto bans = deps_.Bans();
    if (!bans) return Fail(500, bans.error().Text());
    return WriteJson(200, *bans);
  }
  if (Under(path, "/api/moderation/ban/", rest)) {
    if (m != "DELETE") return Fail(405, "method");
    std::string key;
    if (auto refused = KeyTextOr400(rest, key)) return *refused;
    if (Status st = deps_.Unban(key); !st) return Fail(500, st.error().Text());
    return WriteJson(200, OkBody{});
  }
  if (path == "/api/moderation/kick") {
    if (m != "POST") return Fail(405, "method");
    KickRequest body;
    if (!DecodeBody(req, body)) return Fail(400, "bad json");
    std::string key;
    if (auto refused = KeyTextOr400(body.pubkey, key)) return *refused;
    return WriteJson(200, KickedBody{deps_.Kick(key)});
  }
  if (Under(path, "/api/handles/", rest)) {
    if (m != "DELETE") return Fail(405, "method");
    if (rest.empty()) return Fail(400, "missing handle");
    if (Status st = deps_.DeleteHandle(rest); !st) return Fail(500, st.error().Text());
    return WriteJson(200, OkBody{});
  }
  if (Under(path, "/api/channels/", rest)) {
    if (m != "DELETE") return Fail(405, "method");
    if (rest.empty()) return Fail(400, "missing channel id");
    if (Status st = deps_.DeleteChannel(rest); !st) return Fail(500, st.error().Text());
    return WriteJson(200, OkBody{});
  }
  if (path == "/api/neighbors") {
    if (m == "GET") return WriteJson(200, deps_.Neighbors());
    if (m != "POST") return Fail(405, "method");
    AddNeighborRequest body;
    if (!DecodeBody(req, body)) return Fail(400, "bad json");
    if (Status st = deps_.AddNeighbor(body.multiaddr, body.label); !st) return Fail(400, st.error().Text());
    return WriteJson(200, OkBody{});
  }
  if (path == "/api/neighbors/suggestions") return WriteJson(200, SuggestionsBody{deps_.NeighborSuggestions()});
  if (Under(path, "/api/neighbors/", rest)) {
    if (m != "DELETE") return Fail(405, "method");
    if (rest.empty()) return Fail(400, "missing peer id");
    if (Status st = deps_.RemoveNeighbor(rest); !st) return Fail(500, st.error().Text());
    return WriteJson(200, OkBody{});
  }
  return NotFound();
}

Response Handler::Static(const Request& req, const std::string& path) {
  const std::string want = path == "/" ? "/index.html" : path;
  for (const Asset& a : ConsoleAssets()) {
    if (a.path != want) continue;
    if (req.method != "GET") return GetOnly();
    Response r;
    r.status = 200;
    r.content_type = std::string(a.content_type);
    r.headers = {{"Content-Security-Policy", std::string(kContentSecurityPolicy)},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Cache-Control", "no-cache"},
                 {"Referrer-Policy", "no-referrer"}};
    r.body = std::string(a.body);
    return r;
  }
  return NotFound();
}

}  // namespace kestrune::adminapi
