#pragma once

// What the DHT accepts in the "kestrune" namespace and which of several
// values for one key wins.
//
//   /kestrune/user/<username>            user record JSON
//   /kestrune/user-by-pubkey/<key text>  the same user record JSON
//   /kestrune/channel-handle/<handle>    channel handle record JSON
//
// Any other key is refused ("unknown_namespace").

#include <functional>
#include <string_view>
#include <vector>

#include "internal/handles/record.h"
#include "internal/protocol/records.h"
#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/kad/validator.h"

namespace kestrune::handles {

inline constexpr std::string_view kUserKeyPrefix = "/kestrune/user/";
inline constexpr std::string_view kUserByPubKeyPrefix = "/kestrune/user-by-pubkey/";
inline constexpr std::string_view kChannelHandleKeyPrefix = "/kestrune/channel-handle/";

// The check a user record must pass besides sitting under its own key (the
// registry's record verification).
using UserRecordCheck = std::function<Status(const protocol::UserRecord&)>;

class RecordValidator final : public kad::Validator {
 public:
  // An empty check lets a user record pass once its key matches.
  explicit RecordValidator(UserRecordCheck verify_user_record = {})
      : verify_user_record_(std::move(verify_user_record)) {}

  // Errors: "decode user record: <cause>", "user record key mismatch",
  // "decode user-by-pub record: <cause>", "user-by-pub key mismatch",
  // "decode channel-handle record: <cause>", "channel-handle key mismatch",
  // "unknown_namespace" (kErrUnknownNS), the user record check's error or
  // the handle record's own Verify error as they are.
  Status Validate(std::string_view key, ByteView value) const override;

  // The earliest record wins: smallest `ts`, ties to the byte-wise smallest
  // value (a proper prefix being smaller), so every node converges on the
  // first claim of a name whatever order the values arrive in. Values that
  // do not decode are left out. Errors: "no values to select from", "no
  // valid values to select from".
  Result<size_t> Select(std::string_view key, const std::vector<Bytes>& values) const override;

 private:
  UserRecordCheck verify_user_record_;
};

}  // namespace kestrune::handles
