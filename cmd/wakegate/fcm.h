#pragma once

// Push senders. The wake handler sends through FcmClient; FcmHttpClient is
// the real one (Firebase Cloud Messaging HTTP v1, authorised with an OAuth
// 2.0 access token of a service account), AdbBridge (test_bridge.h) the one
// for device tests.

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace kestrune::wakegate {

// The device token is dead: the node should forget it.
inline constexpr ErrorId kErrTokenUnregistered{"fcm: token unregistered"};

class FcmClient {
 public:
  virtual ~FcmClient() = default;
  // Pushes one wake message to the device `token`.
  virtual boost::asio::awaitable<Status> Send(std::string token) = 0;
};

// Access tokens for a service account by the JWT bearer grant (RFC 7523): a
// JWT signed RS256 with the account's key is exchanged at its token_uri. One
// token is cached and shared by all callers; when less than a minute of it
// remains, one caller fetches the next while the others wait for its result.
class ServiceAccountTokens {
 public:
  // `json` is the service-account key file as the console hands it out.
  // token_uri must be https unless it names a loopback address.
  static Result<std::unique_ptr<ServiceAccountTokens>> Parse(std::string_view json, const Clock& clock);
  ServiceAccountTokens(const ServiceAccountTokens&) = delete;
  ServiceAccountTokens& operator=(const ServiceAccountTokens&) = delete;

  // A valid access token; a fetch gives up after `limit`.
  boost::asio::awaitable<Result<std::string>> Token(std::chrono::milliseconds limit);

 private:
  struct Fetched {
    std::string token;
    // Unset when the endpoint gave no lifetime: then the token is used once.
    std::optional<Clock::TimePoint> expiry;
  };
  // A caller waiting for another's fetch, resumed on its own executor.
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(Result<std::string>)> handler;
  };
  struct KeyFree {
    void operator()(EVP_PKEY* key) const;
  };

  explicit ServiceAccountTokens(const Clock& clock) : clock_(clock) {}
  Result<std::string> Assertion(int64_t now) const;
  boost::asio::awaitable<Result<Fetched>> Fetch(std::chrono::milliseconds limit);
  boost::asio::awaitable<Result<std::string>> AwaitFetch();
  static void Complete(Waiter waiter, Result<std::string> result);

  const Clock& clock_;
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::string key_id_;
  std::string client_email_;
  std::string token_uri_;

  std::mutex mu_;
  std::string token_;  // the cached token, empty when none
  Clock::TimePoint expiry_{};
  bool fetching_ = false;
  std::optional<Result<std::string>> last_;  // the result of the latest fetch
  std::vector<Waiter> waiters_;
};

struct FcmSettings {
  std::string project_id;
  std::string service_account_path;
  // The API base; "/v1/projects/<id>/messages:send" is appended. https
  // unless the host is a loopback address.
  std::string endpoint = "https://fcm.googleapis.com";
};

class FcmHttpClient final : public FcmClient {
 public:
  static Result<std::unique_ptr<FcmHttpClient>> Create(const FcmSettings& settings, const Clock& clock);

  // One high-priority data message {"type":"wake"}; the whole send, token
  // fetch included, within 10 seconds. 200 is success; 404, and 400 naming
  // UNREGISTERED or INVALID_ARGUMENT, are kErrTokenUnregistered.
  boost::asio::awaitable<Status> Send(std::string token) override;

 private:
  FcmHttpClient(std::string send_url, std::unique_ptr<ServiceAccountTokens> tokens)
      : send_url_(std::move(send_url)), tokens_(std::move(tokens)) {}

  std::string send_url_;
  std::unique_ptr<ServiceAccountTokens> tokens_;
};

// The send request's body for `token`.
std::string FcmMessageBody(std::string_view token);

}  // namespace kestrune::wakegate
