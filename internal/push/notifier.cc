/*
 * Sends signed wake requests to the gateway and turns its answers into a Status. Wake takes the
 * time from the clock, has Body sign and encode the request, posts it and maps the HTTP status.
 * The key is copied in at construction and wiped at destruction.
 */
#include "internal/push/notifier.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lib/httpclient/client.h"
#include "lib/json/codec.h"

namespace kestrune::push {
namespace {

struct WakeRequest {
  std::string relay_pubkey;
  std::string sig;
  std::string token;
  int64_t ts = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("relay_pubkey", &WakeRequest::relay_pubkey), json::Field("sig", &WakeRequest::sig),
                      json::Field("token", &WakeRequest::token), json::Field("ts", &WakeRequest::ts));
};

}  // namespace

boost::asio::awaitable<Status> NoopNotifier::Wake(std::string, std::chrono::milliseconds) { co_return Ok(); }

HttpNotifier::HttpNotifier(std::string url, ByteView private_key, const Clock& clock)
    : url_(std::move(url)), private_key_(private_key.begin(), private_key.end()), clock_(clock) {
  if (private_key_.size() == crypto_sign_SECRETKEYBYTES) {
    // The public half follows the 32-byte seed, so skipping the seed yields the public key without
    // deriving it again.
    pubkey_text_ = Base64UrlEncode(ByteView(private_key_).subspan(crypto_sign_SEEDBYTES));
  }
}

// sodium_memzero is used because a plain memset before the buffer is freed may be optimized away.
HttpNotifier::~HttpNotifier() { sodium_memzero(private_key_.data(), private_key_.size()); }

std::string HttpNotifier::Body(const std::string& token, int64_t ts) const {
  // The signed time must equal the ts sent in the body, or verification fails. For tok at
  // 1700000000 the text is tok|1700000000.
  const std::string signed_text = token + "|" + std::to_string(ts);
  std::array<uint8_t, crypto_sign_BYTES> sig{};
  if (private_key_.size() == crypto_sign_SECRETKEYBYTES) {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(signed_text.data()), signed_text.size(),
                         private_key_.data());
  }
  return json::Encode(WakeRequest{pubkey_text_, Base64UrlEncode(sig), token, ts});
}

boost::asio::awaitable<Status> HttpNotifier::Wake(std::string token, std::chrono::milliseconds limit) {
  httpclient::Request req;
  req.url = url_;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = Body(token, clock_.UnixSeconds());
  httpclient::Options options;
  // A caller's 10 seconds becomes 5, while 200 milliseconds stays as it is.
  options.limit = std::min(limit, kClientLimit);
  options.read_body = false;  // only the status matters
  auto res = co_await httpclient::Send(std::move(req), std::move(options));
  if (!res) co_return res.error();
  if (res->status == 202) co_return Ok();
  // A distinct error id lets the caller drop a dead token yet keep one whose wake merely failed.
  if (res->status == 410) co_return kErrTokenInvalid;
  co_return Error::Msg(fmt::format("wakegate unexpected status {}", res->status));
}

}  // namespace kestrune::push
