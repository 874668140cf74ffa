#pragma once

// Push tokens by user and device: bucket "pushtokens", key the user's key
// text, "/", the device tag as sent (possibly empty); value the record JSON.
// Registering a device tag again replaces its record; one token may sit
// under several keys.
//
// Every stored token is a wake request the node sends for each envelope a
// user receives while away, and keys cost nothing to make: a user holds at
// most kMaxTokensPerKey devices, and each record's texts are bounded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/codec.h"
#include "lib/kv/kv.h"

namespace kestrune::push {

inline constexpr std::string_view kBucket = "pushtokens";

inline constexpr size_t kMaxTokensPerKey = 10;
// Platform push tokens are a few hundred bytes; 4 KiB leaves room for any.
inline constexpr size_t kMaxTokenBytes = 4096;
inline constexpr size_t kMaxDeviceTagBytes = 256;
inline constexpr size_t kMaxPlatformBytes = 64;

// A new device beyond kMaxTokensPerKey (re-registering a device is not new).
inline constexpr ErrorId kErrTooManyTokens{"push: too many tokens"};
inline constexpr ErrorId kErrTokenTooLarge{"push: token too large"};
inline constexpr ErrorId kErrDeviceTagTooLarge{"push: device tag too large"};
inline constexpr ErrorId kErrPlatformTooLarge{"push: platform too large"};

struct TokenRecord {
  std::string token;
  std::string platform;  // as the client sent it; not interpreted
  int64_t ts_registered = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("token", &TokenRecord::token), json::Field("platform", &TokenRecord::platform),
                      json::Field("ts_registered", &TokenRecord::ts_registered));
};

class Store {
 public:
  // Creates the bucket when missing.
  static Result<std::unique_ptr<Store>> New(kv::Db& db);

  // Refuses (and counts) a record over the size bounds, and a device tag
  // that would be the user's kMaxTokensPerKey + 1st.
  Status Register(std::string_view key_text, std::string_view device_tag, const TokenRecord& rec);
  // Removing a device that has no record is no error.
  Status Unregister(std::string_view key_text, std::string_view device_tag);
  // The user's records in device-tag byte order, at most `max` of them;
  // records that do not decode are skipped.
  Result<std::vector<TokenRecord>> ListByPubkey(std::string_view key_text, size_t max = SIZE_MAX);
  // Removes every record holding `token`, whoever registered it, in one
  // transaction.
  Status DeleteToken(std::string_view token);

 private:
  explicit Store(kv::Db& db) : db_(db) {}
  kv::Db& db_;
};

}  // namespace kestrune::push
