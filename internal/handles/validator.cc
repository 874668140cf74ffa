#include "internal/handles/validator.h"

#include <optional>

#include "lib/json/codec.h"

namespace kestrune::handles {
namespace {

using protocol::UserRecord;

bool IsUserKey(std::string_view key) {
  return key.starts_with(kUserKeyPrefix) || key.starts_with(kUserByPubKeyPrefix);
}

}  // namespace

Status RecordValidator::Validate(std::string_view key, ByteView value) const {
  const bool by_name = key.starts_with(kUserKeyPrefix);
  if (!by_name && !key.starts_with(kUserByPubKeyPrefix)) return Error::Msg("unknown_namespace");
  // The key must name the record it holds, or anyone could park a valid
  // record of one user under another user's name or key.
  auto rec = json::Decode<UserRecord>(AsText(value));
  if (by_name) {
    if (!rec) return rec.error().Wrap("decode user record");
    if (key.substr(kUserKeyPrefix.size()) != rec->username) return Error::Msg("user record key mismatch");
  } else {
    if (!rec) return rec.error().Wrap("decode user-by-pub record");
    if (key.substr(kUserByPubKeyPrefix.size()) != rec->pubkey) return Error::Msg("user-by-pub key mismatch");
  }
  if (!verify_user_record_) return Ok();
  return verify_user_record_(*rec);
}

Result<size_t> RecordValidator::Select(std::string_view key, const std::vector<Bytes>& values) const {
  if (values.empty()) return Error::Msg("no values to select from");
  std::optional<size_t> best;
  int64_t best_ts = 0;
  if (IsUserKey(key)) {
    for (size_t i = 0; i < values.size(); ++i) {
      auto rec = json::Decode<UserRecord>(AsText(values[i]));
      if (!rec) continue;
      if (!best || rec->ts < best_ts || (rec->ts == best_ts && values[i] < values[*best])) {
        best = i;
        best_ts = rec->ts;
      }
    }
  }
  if (!best) return Error::Msg("no valid values to select from");
  return *best;
}

}  // namespace kestrune::handles
