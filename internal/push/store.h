#pragma once

// Push tokens by user and device: bucket "pushtokens", key the user's key
// text, "/", the device tag as sent (possibly empty); value the record JSON.
// Registering a device tag again replaces its record; one token may sit
// under several keys.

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

  Status Register(std::string_view key_text, std::string_view device_tag, const TokenRecord& rec);
  // Removing a device that has no record is no error.
  Status Unregister(std::string_view key_text, std::string_view device_tag);
  // The user's records in device-tag byte order; records that do not decode
  // are skipped.
  Result<std::vector<TokenRecord>> ListByPubkey(std::string_view key_text);
  // Removes every record holding `token`, whoever registered it, in one
  // transaction.
  Status DeleteToken(std::string_view token);

 private:
  explicit Store(kv::Db& db) : db_(db) {}
  kv::Db& db_;
};

}  // namespace kestrune::push
