#pragma once

// Channel subscriptions made on this node, under the subscribing session's
// key. The subscriber list drives post notifications; a subscription lasts
// until the client unsubscribes or the operator deletes the channel.
//
// Bucket "channel_subs" in the channel database:
//   key <channel_id> "/" <subscriber key text>   value {"subscribed_at_ms":N}
//
// Channel ids never contain "/" (the channel store refuses them, and only a
// channel with state can be subscribed), so a channel's prefix covers its own
// entries only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/kv/kv.h"

namespace kestrune::channelsubs {

inline constexpr std::string_view kBucket = "channel_subs";

class Store {
 public:
  // `db` and `clock` must outlive the store.
  static Result<std::unique_ptr<Store>> New(kv::Db& db, const Clock& clock = SystemClock::Instance());

  // Records the subscription unless it exists (the first time stays).
  Status Subscribe(std::string_view channel_id, std::string_view subscriber);
  // A missing entry is no error.
  Status Unsubscribe(std::string_view channel_id, std::string_view subscriber);
  // Subscriber keys in ascending byte order.
  Result<std::vector<std::string>> List(std::string_view channel_id);
  Result<uint64_t> CountChannel(std::string_view channel_id);
  // Entries of all channels.
  Result<uint64_t> Count();
  Status DeleteChannel(std::string_view channel_id);

 private:
  Store(kv::Db& db, const Clock& clock) : db_(db), clock_(clock) {}
  kv::Db& db_;
  const Clock& clock_;
};

}  // namespace kestrune::channelsubs
