#include "cmd/wakegate/fcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/base/encoding.h"
#include "lib/base/file.h"
#include "lib/httpclient/client.h"
#include "lib/json/codec.h"
#include "lib/log/log.h"

namespace kestrune::wakegate {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kSendLimit = 10s;
constexpr std::chrono::seconds kAssertionLifetime = 1h;
// A token is replaced this long before it runs out, so that it does not
// expire on the way to the push service.
constexpr std::chrono::seconds kRefreshMargin = 60s;
// Bounds a lifetime the token endpoint states, so that no time arithmetic
// can overflow on a hostile answer.
constexpr int64_t kMaxTokenLifetimeSec = 24 * 3600;
constexpr std::string_view kScope = "https://www.googleapis.com/auth/firebase.messaging";
// Key files of older tools carry no token_uri; this is the endpoint they use.
constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
constexpr std::string_view kGrantPrefix = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";

struct ServiceAccountFile {
  std::string type;
  std::string project_id;
  std::string private_key_id;
  std::string private_key;
  std::string client_email;
  std::string token_uri;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &ServiceAccountFile::type), json::Field("project_id", &ServiceAccountFile::project_id),
      json::Field("private_key_id", &ServiceAccountFile::private_key_id),
      json::Field("private_key", &ServiceAccountFile::private_key),
      json::Field("client_email", &ServiceAccountFile::client_email),
      json::Field("token_uri", &ServiceAccountFile::token_uri));
};

// RFC 7515 protected header and RFC 7523 section 3 claims.
struct JwtHeader {
  std::string alg = "RS256";
  std::string typ = "JWT";
  std::string kid;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("alg", &JwtHeader::alg), json::Field("typ", &JwtHeader::typ),
                      json::Field("kid", &JwtHeader::kid, json::kOmitEmpty));
};

struct JwtClaims {
  std::string iss;
  std::string scope;
  std::string aud;
  int64_t exp = 0;
  int64_t iat = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("iss", &JwtClaims::iss), json::Field("scope", &JwtClaims::scope), json::Field("aud", &JwtClaims::aud),
      json::Field("exp", &JwtClaims::exp), json::Field("iat", &JwtClaims::iat));
};

struct TokenAnswer {
  std::string access_token;
  int64_t expires_in = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("access_token", &TokenAnswer::access_token),
                                                      json::Field("expires_in", &TokenAnswer::expires_in));
};

struct AndroidConfig {
  std::string priority = "HIGH";
  std::string ttl = "600s";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("priority", &AndroidConfig::priority), json::Field("ttl", &AndroidConfig::ttl));
};

struct WakeData {
  std::string type = "wake";
  static constexpr auto kJsonFields = std::make_tuple(json::Field("type", &WakeData::type));
};

struct Message {
  AndroidConfig android;
  WakeData data;
  std::string token;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("android", &Message::android), json::Field("data", &Message::data),
                      json::Field("token", &Message::token));
};

struct SendRequest {
  Message message;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("message", &SendRequest::message));
};

// Plain http is for local test servers only: credentials and device tokens
// never cross a network in the clear.
Status RequireSecureUrl(std::string_view what, std::string_view url) {
  auto parsed = httpclient::ParseUrl(url);
  if (!parsed) return parsed.error().Wrap(fmt::format("{} {}", what, url));
  if (!parsed->https && !httpclient::IsLoopbackHost(parsed->host)) {
    return Error::Msg(fmt::format("{} {}: https required for a non-loopback host", what, url));
  }
  return Ok();
}

std::string Base64UrlText(std::string_view text) { return Base64UrlEncode(AsBytes(text)); }

Status StatusFromFcm(int status, std::string_view body) {
  if (status == 200) return Ok();
  if (status == 400) {
    if (body.find("UNREGISTERED") != std::string_view::npos ||
        body.find("INVALID_ARGUMENT") != std::string_view::npos) {
      return kErrTokenUnregistered;
    }
    return Error::Msg(fmt::format("fcm 400: {}", body));
  }
  if (status == 404) return kErrTokenUnregistered;
  return Error::Msg(fmt::format("fcm status {}", status));
}

}  // namespace

void ServiceAccountTokens::KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Result<std::unique_ptr<ServiceAccountTokens>> ServiceAccountTokens::Parse(std::string_view json, const Clock& clock) {
  auto file = json::Decode<ServiceAccountFile>(json);
  if (!file) return file.error();
  if (file->type != "service_account") {
    return Error::Msg(fmt::format("type is {}, want \"service_account\"", log::Quote(file->type)));
  }
  if (file->client_email.empty()) return Error::Msg("no client_email");
  if (file->private_key.empty()) return Error::Msg("no private_key");
  if (file->private_key.size() > INT_MAX) return Error::Msg("private_key too long");
  if (file->token_uri.empty()) file->token_uri = kDefaultTokenUri;
  if (auto st = RequireSecureUrl("token_uri", file->token_uri); !st) return st.error();

  std::unique_ptr<ServiceAccountTokens> tokens(new ServiceAccountTokens(clock));
  BIO* bio = BIO_new_mem_buf(file->private_key.data(), static_cast<int>(file->private_key.size()));
  if (bio == nullptr) return Error::Msg("out of memory");
  // A passphrase-protected key is refused rather than prompted for.
  auto no_passphrase = [](char*, int, int, void*) { return 0; };
  tokens->key_.reset(PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr));
  BIO_free(bio);
  ERR_clear_error();
  if (!tokens->key_) return Error::Msg("private_key is not a PEM private key");
  if (!EVP_PKEY_is_a(tokens->key_.get(), "RSA")) return Error::Msg("private_key is not an RSA key");
  tokens->key_id_ = std::move(file->private_key_id);
  tokens->client_email_ = std::move(file->client_email);
  tokens->token_uri_ = std::move(file->token_uri);
  return tokens;
}

// header.claims.signature, each unpadded base64url (RFC 7515 section 7.1).
Result<std::string> ServiceAccountTokens::Assertion(int64_t now) const {
  JwtHeader header;
  header.kid = key_id_;
  JwtClaims claims;
  claims.iss = client_email_;
  claims.scope = kScope;
  claims.aud = token_uri_;
  claims.iat = now;
  claims.exp = now + kAssertionLifetime.count();
  std::string jwt = Base64UrlText(json::Encode(header)) + "." + Base64UrlText(json::Encode(claims));

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(jwt.data()), jwt.size()) == 1;
  std::string sig(len, '\0');
  ok = ok && EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                            reinterpret_cast<const unsigned char*>(jwt.data()), jwt.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return Error::Msg("signing the assertion failed");
  }
  sig.resize(len);
  jwt += '.';
  jwt += Base64UrlText(sig);
  return jwt;
}

asio::awaitable<Result<ServiceAccountTokens::Fetched>> ServiceAccountTokens::Fetch(std::chrono::milliseconds limit) {
  const Clock::TimePoint now = clock_.Now();
  auto assertion = Assertion(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  if (!assertion) co_return assertion.error();

  httpclient::Request req;
  req.method = "POST";
  req.url = token_uri_;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body.reserve(kGrantPrefix.size() + assertion->size());
  req.body.append(kGrantPrefix).append(*assertion);
  httpclient::Options options;
  options.limit = limit;
  Result<httpclient::Response> res = co_await httpclient::Send(std::move(req), std::move(options));
  if (!res) co_return res.error();
  if (res->status < 200 || res->status > 299) {
    co_return Error::Msg(fmt::format("token endpoint answered status {}", res->status));
  }
  auto answer = json::Decode<TokenAnswer>(res->body);
  if (!answer) co_return answer.error().Wrap("token endpoint answer");
  if (answer->access_token.empty()) co_return Error::Msg("token endpoint answer without access_token");
  Fetched fetched;
  fetched.token = std::move(answer->access_token);
  if (answer->expires_in > 0) {
    fetched.expiry = now + std::chrono::seconds(std::min(answer->expires_in, kMaxTokenLifetimeSec));
  }
  co_return fetched;
}

asio::awaitable<Result<std::string>> ServiceAccountTokens::Token(std::chrono::milliseconds limit) {
  std::string cached;
  bool fetch = false;
  {
    std::lock_guard lock(mu_);
    if (!token_.empty() && clock_.Now() + kRefreshMargin < expiry_) {
      cached = token_;
    } else if (!fetching_) {
      fetching_ = true;
      fetch = true;
    }
  }
  if (!cached.empty()) co_return cached;
  if (!fetch) {
    Result<std::string> shared = co_await AwaitFetch();
    co_return shared;
  }

  Result<Fetched> fetched = co_await Fetch(limit);
  Result<std::string> result = fetched ? Result<std::string>(fetched->token) : Result<std::string>(fetched.error());
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    fetching_ = false;
    last_ = result;
    if (fetched && fetched->expiry) {
      token_ = fetched->token;
      expiry_ = *fetched->expiry;
    }
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) Complete(std::move(waiter), result);
  co_return result;
}

asio::awaitable<Result<std::string>> ServiceAccountTokens::AwaitFetch() {
  auto initiate = [this](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    Waiter waiter{std::move(executor), std::move(handler)};
    std::unique_lock lock(mu_);
    if (fetching_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    // The fetch this caller saw in progress ended in the meantime.
    Result<std::string> done = last_ ? *last_ : Result<std::string>(Error::Msg("token fetch abandoned"));
    lock.unlock();
    Complete(std::move(waiter), std::move(done));
  };
  Result<std::string> result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<std::string>)>(
      initiate, asio::use_awaitable);
  co_return result;
}

// Resumes a waiter on its own executor, never inside the caller's frame.
void ServiceAccountTokens::Complete(Waiter waiter, Result<std::string> result) {
  asio::post(waiter.executor, [handler = std::move(waiter.handler), result = std::move(result)]() mutable {
    std::move(handler)(std::move(result));
  });
}

Result<std::unique_ptr<FcmHttpClient>> FcmHttpClient::Create(const FcmSettings& settings, const Clock& clock) {
  if (settings.project_id.empty()) return Error::Msg("fcm: empty project id");
  std::string base = settings.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (auto st = RequireSecureUrl("fcm endpoint", base); !st) return st.error();
  auto file = ReadFile(settings.service_account_path);
  if (!file) return file.error().Wrap("read service account");
  auto tokens = ServiceAccountTokens::Parse(AsText(*file), clock);
  if (!tokens) return tokens.error().Wrap("parse service account");
  std::string url = base + "/v1/projects/" + settings.project_id + "/messages:send";
  return std::unique_ptr<FcmHttpClient>(new FcmHttpClient(std::move(url), std::move(*tokens)));
}

asio::awaitable<Status> FcmHttpClient::Send(std::string token) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> access = co_await tokens_->Token(kSendLimit);
  if (!access) co_return access.error().Wrap("oauth2 token");

  httpclient::Request req;
  req.method = "POST";
  req.url = send_url_;
  req.headers.emplace_back("Authorization", "Bearer " + *access);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = FcmMessageBody(token);
  httpclient::Options options;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  options.limit = std::max<std::chrono::milliseconds>(kSendLimit - spent, 1ms);
  Result<httpclient::Response> res = co_await httpclient::Send(std::move(req), std::move(options));
  if (!res) co_return res.error();
  co_return StatusFromFcm(res->status, res->body);
}

std::string FcmMessageBody(std::string_view token) {
  SendRequest req;
  req.message.token = token;
  return json::Encode(req);
}

}  // namespace kestrune::wakegate
