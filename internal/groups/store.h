#pragma once

// Group state: the latest accepted snapshot of each group published to this
// node. Each new version must be signed by a member whose role is exactly
// "ADMIN" in the version it replaces; the first (version 0) by the group's
// creator, who need not be a member. Group state stays on this node.
//
// Group database (a file of its own), bucket "groups":
//   key <group_id>   value {"snapshot_json":<text as accepted>,"sig_b64":<as accepted>}

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/codec.h"
#include "lib/json/typed.h"
#include "lib/kv/kv.h"

namespace kestrune::groups {

inline constexpr std::string_view kBucket = "groups";
// Members a published group may list.
inline constexpr size_t kMaxMembers = 200;
inline constexpr std::string_view kRoleAdmin = "ADMIN";

inline constexpr const ErrorId& kErrBadJson = json::kErrBadJson;
inline constexpr ErrorId kErrTooManyMembers{"too_many_members"};
inline constexpr ErrorId kErrBadSig{"bad_sig"};
inline constexpr ErrorId kErrStaleVersion{"stale_version"};
inline constexpr ErrorId kErrNotAdmin{"not_admin"};
inline constexpr ErrorId kErrBadV0Creator{"bad_v0_creator"};

struct Member {
  std::string pub_key;
  std::string role;
  int64_t added_at_ms = 0;
  std::string added_by_pub_key;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pub_key", &Member::pub_key), json::Field("role", &Member::role),
                      json::Field("added_at_ms", &Member::added_at_ms),
                      json::Field("added_by_pub_key", &Member::added_by_pub_key));
};

struct Snapshot {
  std::string group_id;
  std::string name;
  int64_t created_at_ms = 0;
  std::string created_by_pub_key;
  int64_t version = 0;
  std::vector<Member> members;
  std::string signed_by_admin_pub_key;
  int64_t signed_at_ms = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("group_id", &Snapshot::group_id), json::Field("name", &Snapshot::name),
      json::Field("created_at_ms", &Snapshot::created_at_ms),
      json::Field("created_by_pub_key", &Snapshot::created_by_pub_key), json::Field("version", &Snapshot::version),
      json::Field("members", &Snapshot::members),
      json::Field("signed_by_admin_pub_key", &Snapshot::signed_by_admin_pub_key),
      json::Field("signed_at_ms", &Snapshot::signed_at_ms));
};

struct SignedState {
  std::string snapshot_json;
  std::string sig_b64;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("snapshot_json", &SignedState::snapshot_json),
                                                      json::Field("sig_b64", &SignedState::sig_b64));
};

class Store {
 public:
  // Creates the bucket when missing. `db` must outlive the store.
  static Result<std::unique_ptr<Store>> New(kv::Db& db);

  // Checks, in order: typed reading (kErrBadJson), more than `max_members`
  // members (kErrTooManyMembers), the signature over the exact text
  // (kErrBadSig); then in one write transaction: stored version >= new
  // (kErrStaleVersion), a signer who is no "ADMIN" of the stored version
  // (kErrNotAdmin); or for a first version: version != 0 (kErrStaleVersion),
  // a signer other than the creator (kErrBadV0Creator). An empty group id
  // fails at the write (a storage error).
  Result<Snapshot> Put(std::string_view snapshot_json, std::string_view sig_b64, size_t max_members = kMaxMembers);
  Result<std::optional<SignedState>> Get(std::string_view group_id);

 private:
  explicit Store(kv::Db& db) : db_(db) {}
  kv::Db& db_;
};

}  // namespace kestrune::groups
