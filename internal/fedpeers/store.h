#pragma once

// Federation neighbours, durably: bucket "neighbors", key the neighbour's
// peer ID text, value the record JSON.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/codec.h"
#include "lib/kv/kv.h"

namespace kestrune::fedpeers {

inline constexpr std::string_view kBucket = "neighbors";

struct Neighbor {
  std::string peer_id;
  std::vector<std::string> addrs;  // multiaddr texts; the first is dialled
  std::string label;
  std::string direction;  // "out" (we added it), "in" (it announced itself), "both"
  std::string state;      // "pending", "incoming", "active", "error"
  int64_t added_at = 0;   // Unix milliseconds
  int64_t last_seen = 0;  // Unix milliseconds of the last announce merged; 0 never
  std::string last_error;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("peerID", &Neighbor::peer_id), json::Field("addrs", &Neighbor::addrs),
      json::Field("label", &Neighbor::label), json::Field("direction", &Neighbor::direction),
      json::Field("state", &Neighbor::state), json::Field("addedAt", &Neighbor::added_at),
      json::Field("lastSeen", &Neighbor::last_seen), json::Field("lastError", &Neighbor::last_error, json::kOmitEmpty));
  friend bool operator==(const Neighbor&, const Neighbor&) = default;
};

class Store {
 public:
  // Creates the bucket when missing ("fedpeers: create bucket: <cause>").
  static Result<std::unique_ptr<Store>> New(kv::Db& db);

  Status Put(const Neighbor& n);
  // Nothing when the peer has no record; a record that does not decode is
  // an error.
  Result<std::optional<Neighbor>> Get(std::string_view peer_id);
  // Every record in key order; records that do not decode are skipped.
  Result<std::vector<Neighbor>> List();
  // Deleting a missing record is no error.
  Status Delete(std::string_view peer_id);
  Result<uint64_t> Count();

 private:
  explicit Store(kv::Db& db) : db_(db) {}
  kv::Db& db_;
};

}  // namespace kestrune::fedpeers
