#pragma once

// The moderation ban list: bucket "bans", key the banned key text, value
// {"pubkey","reason","bannedAt"} (Unix milliseconds). A banned key still
// completes the handshake and is then refused.
//
// Keys are looked up by the exact text a client authenticates with, so a
// ban must be stored under that same text: callers pass key texts
// (crypto::CanonicalPublicKeyText), and bans written before that was
// checked are put right when the store opens.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/json/codec.h"
#include "lib/kv/kv.h"

namespace kestrune::banlist {

inline constexpr std::string_view kBucket = "bans";

struct Record {
  std::string pubkey;
  std::string reason;
  int64_t banned_at = 0;  // Unix milliseconds
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pubkey", &Record::pubkey), json::Field("reason", &Record::reason),
                      json::Field("bannedAt", &Record::banned_at));
};

class Store {
 public:
  // Creates the bucket when missing ("banlist: create bucket: <cause>").
  // A ban stored under another spelling of a key moves to the key text
  // (unless that is banned already), and one that names no key is dropped:
  // neither ever matched anybody. Each is logged.
  static Result<std::unique_ptr<Store>> New(kv::Db& db, const Clock& clock = SystemClock::Instance());

  // Bans `pubkey` now, replacing an earlier ban's reason and time.
  Status Ban(std::string_view pubkey, std::string_view reason);
  // Lifting a ban that does not exist is no error.
  Status Unban(std::string_view pubkey);
  Result<bool> IsBanned(std::string_view pubkey);
  // Every ban in key order; records that do not decode are skipped.
  Result<std::vector<Record>> List();
  Result<uint64_t> Count();

 private:
  Store(kv::Db& db, const Clock& clock) : db_(db), clock_(clock) {}
  kv::Db& db_;
  const Clock& clock_;
};

}  // namespace kestrune::banlist
