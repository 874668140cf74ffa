#pragma once

// Channel state: the latest accepted snapshot of every channel this node
// knows. A snapshot is a document an admin's device writes and signs over
// its exact text; each new version must be signed by an admin of the version
// it replaces, and the first (version 0) by the channel's creator, who must
// list itself as an admin.
//
// Bucket "channels" in the channel database (shared with posts, comments,
// subscriptions and handles):
//   key <channel_id>   value {"snapshot_json":<text as accepted>,"sig_b64":<as accepted>}
//
// Channel ids containing "/" are refused ("bad_json"): the posts, comments
// and subscription stores key their entries by "<channel_id>/...", and such
// an id would let one channel's prefix cover another channel's entries.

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

namespace kestrune::channels {

inline constexpr std::string_view kBucket = "channels";

inline constexpr const ErrorId& kErrBadJson = json::kErrBadJson;
inline constexpr ErrorId kErrBadSig{"bad_sig"};
inline constexpr ErrorId kErrStaleVersion{"stale_version"};
inline constexpr ErrorId kErrNotAdmin{"not_admin"};
inline constexpr ErrorId kErrBadV0Creator{"bad_v0_creator"};

// The snapshot document. The node interprets channel_id, created_by_pub_key,
// version, admins, comments_enabled and signed_by_admin_pub_key; keys are
// compared as texts, byte for byte.
struct Snapshot {
  std::string channel_id;
  std::string name;
  std::string description;
  std::string avatar_ref;
  int64_t created_at_ms = 0;
  std::string created_by_pub_key;
  int64_t version = 0;
  std::vector<std::string> admins;
  bool comments_enabled = false;
  std::string signed_by_admin_pub_key;
  int64_t signed_at_ms = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("channel_id", &Snapshot::channel_id), json::Field("name", &Snapshot::name),
      json::Field("description", &Snapshot::description),
      json::Field("avatar_ref", &Snapshot::avatar_ref, json::kOmitEmpty),
      json::Field("created_at_ms", &Snapshot::created_at_ms),
      json::Field("created_by_pub_key", &Snapshot::created_by_pub_key), json::Field("version", &Snapshot::version),
      json::Field("admins", &Snapshot::admins), json::Field("comments_enabled", &Snapshot::comments_enabled),
      json::Field("signed_by_admin_pub_key", &Snapshot::signed_by_admin_pub_key),
      json::Field("signed_at_ms", &Snapshot::signed_at_ms));
};

// A snapshot text with the signature beside it, both exactly as accepted.
struct SignedState {
  std::string snapshot_json;
  std::string sig_b64;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("snapshot_json", &SignedState::snapshot_json),
                                                      json::Field("sig_b64", &SignedState::sig_b64));
};

// What the posts and comments stores ask about a channel. nullopt: the
// channel is unknown.
class Lookup {
 public:
  virtual ~Lookup() = default;
  // Whether `key` is among the stored snapshot's admins.
  virtual Result<std::optional<bool>> IsAdmin(std::string_view channel_id, std::string_view key) = 0;
  // The stored snapshot's comments_enabled.
  virtual Result<std::optional<bool>> CommentsEnabled(std::string_view channel_id) = 0;
};

class Store final : public Lookup {
 public:
  // Creates the bucket when missing. `db` must outlive the store.
  static Result<std::unique_ptr<Store>> New(kv::Db& db);

  // Checks, in order: typed reading (kErrBadJson, also for a channel id
  // containing "/"), the signature over the exact text (kErrBadSig); then,
  // in one write transaction against the stored version: a stored version
  // >= the new one (kErrStaleVersion), a signer not among the stored admins
  // (kErrNotAdmin); or, for a first version, version != 0 (kErrStaleVersion),
  // a signer other than the creator or a creator not among the new admins
  // (kErrBadV0Creator). Nothing is written unless every check passes. An
  // empty channel id passes the checks and fails at the write (a storage
  // error).
  Result<Snapshot> Put(std::string_view snapshot_json, std::string_view sig_b64);
  Result<std::optional<SignedState>> Get(std::string_view channel_id);
  Result<std::optional<bool>> IsAdmin(std::string_view channel_id, std::string_view key) override;
  Result<std::optional<bool>> CommentsEnabled(std::string_view channel_id) override;
  // Removing an unknown channel is no error.
  Status Delete(std::string_view channel_id);
  Result<uint64_t> Count();

 private:
  explicit Store(kv::Db& db) : db_(db) {}
  Result<std::optional<Snapshot>> Stored(std::string_view channel_id);
  kv::Db& db_;
};

}  // namespace kestrune::channels
