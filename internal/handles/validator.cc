/*
 * Decides which key and value pairs the DHT may hold and which of several values wins for a key.
 * Validate picks the record type by key prefix, decodes the value, compares the rest of the key
 * with the name or public key inside it, and verifies the record last. Select verifies nothing: it
 * ranks whatever decodes, so a value that Validate would refuse can still win there.
 */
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
  // The key must name the record it holds, or anyone could park a valid
  // record of one user (or channel) under another's name or key.
  if (key.starts_with(kChannelHandleKeyPrefix)) {
    auto rec = json::Decode<ChannelHandleRecord>(AsText(value));
    if (!rec) return rec.error().Wrap("decode channel-handle record");
    if (key.substr(kChannelHandleKeyPrefix.size()) != rec->handle) return Error::Msg("channel-handle key mismatch");
    return rec->Verify();
  }
  const bool by_name = key.starts_with(kUserKeyPrefix);
  if (!by_name && !key.starts_with(kUserByPubKeyPrefix)) return kErrUnknownNS;
  auto rec = json::Decode<UserRecord>(AsText(value));
  if (by_name) {
    if (!rec) return rec.error().Wrap("decode user record");
    if (key.substr(kUserKeyPrefix.size()) != rec->username) return Error::Msg("user record key mismatch");
  } else {
    if (!rec) return rec.error().Wrap("decode user-by-pub record");
    if (key.substr(kUserByPubKeyPrefix.size()) != rec->pubkey) return Error::Msg("user-by-pub key mismatch");
  }
  // Calling an empty std::function throws, so it has to be tested first.
  if (!verify_user_record_) return Ok();
  return verify_user_record_(*rec);
}

Result<size_t> RecordValidator::Select(std::string_view key, const std::vector<Bytes>& values) const {
  if (values.empty()) return Error::Msg("no values to select from");
  std::optional<size_t> best;
  int64_t best_ts = 0;
  const bool user = IsUserKey(key);
  const bool handle = key.starts_with(kChannelHandleKeyPrefix);
  // For a key of neither kind the loop is not entered, and the call ends in the "no valid values"
  // error.
  for (size_t i = 0; (user || handle) && i < values.size(); ++i) {
    std::optional<int64_t> ts;
    if (user) {
      if (auto rec = json::Decode<UserRecord>(AsText(values[i]))) ts = rec->ts;
    } else {
      if (auto rec = json::Decode<ChannelHandleRecord>(AsText(values[i]))) ts = rec->ts;
    }
    if (!ts) continue;
    // Both comparisons are strict, so of two identical values the lower index stays. For ts 5, 3,
    // 4 the best moves from 0 to 1 and remains there.
    if (!best || *ts < best_ts || (*ts == best_ts && values[i] < values[*best])) {
      best = i;
      best_ts = *ts;
    }
  }
  if (!best) return Error::Msg("no valid values to select from");
  return *best;
}

}  // namespace kestrune::handles
