#pragma once

// Waking a device: the node asks the wake gateway to push to one token.
// The gateway answers 202 when the push went out and 410 when the token is
// dead (the node then forgets it everywhere).

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/base/clock.h"
#include "lib/base/encoding.h"
#include "lib/base/error.h"

namespace kestrune::push {

inline constexpr ErrorId kErrTokenInvalid{"push: token invalid (410)"};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Asks for one push to `token`, giving up after `limit`.
  virtual boost::asio::awaitable<Status> Wake(std::string token, std::chrono::milliseconds limit) = 0;
};

// No gateway configured: every wake succeeds at once, and nothing is sent.
class NoopNotifier final : public Notifier {
 public:
  boost::asio::awaitable<Status> Wake(std::string token, std::chrono::milliseconds limit) override;
};

// Signed wake requests POSTed to the gateway:
//   {"relay_pubkey":<node key>,"sig":<Ed25519 over token "|" ts>,"token":T,"ts":S}
// each within 5 seconds (or the caller's shorter limit).
class HttpNotifier final : public Notifier {
 public:
  static constexpr std::chrono::milliseconds kClientLimit{5000};

  // `private_key` is the node signing key (64 bytes: seed and public half).
  HttpNotifier(std::string url, ByteView private_key, const Clock& clock = SystemClock::Instance());
  ~HttpNotifier() override;

  boost::asio::awaitable<Status> Wake(std::string token, std::chrono::milliseconds limit) override;

  const std::string& PublicKeyText() const { return pubkey_text_; }
  // The request body for `token` at `ts` (exposed for tests).
  std::string Body(const std::string& token, int64_t ts) const;

 private:
  std::string url_;
  Bytes private_key_;
  std::string pubkey_text_;
  const Clock& clock_;
};

}  // namespace kestrune::push
