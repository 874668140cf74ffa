#pragma once

// Channel posts: the latest accepted version of each post, at most
// `max_per_channel` per channel (the oldest by creation time go first).
// Posts are item documents signed by their author; only an admin creates
// one, the author or any admin replaces it with a higher version (an edit,
// or a tombstone with "deleted": true).
//
// Buckets in the channel database:
//   "posts"        key <channel_id> "/" <created_at_ms as %020d> "-" <post_id>
//                  value the post text exactly as accepted
//   "posts_by_id"  key u32be(len channel_id) <channel_id> <post_id>
//                  value the post's key in "posts"
//   "posts_count"  key <channel_id>   value u64be number of its "posts" entries
//   "posts_meta"   key "index"        value "1" once the two above are complete
//
// "posts" is the stored format; the index and the counts make finding a post
// and eviction O(log n) and are kept in the same transaction as every
// change. A database written without them gets them built when the store is
// opened. Post ids containing "/" are refused ("bad_json"): comments are
// keyed by "<channel_id>/<post_id>/..." and such an id would let one post's
// prefix cover another's comments.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/channels/store.h"
#include "lib/base/error.h"
#include "lib/json/codec.h"
#include "lib/json/typed.h"
#include "lib/kv/kv.h"

namespace kestrune::protocol {
struct Envelope;
}

namespace kestrune::posts {

inline constexpr std::string_view kBucket = "posts";
inline constexpr std::string_view kByIdBucket = "posts_by_id";
inline constexpr std::string_view kCountBucket = "posts_count";
inline constexpr std::string_view kMetaBucket = "posts_meta";
// The node keeps this many posts per channel.
inline constexpr int64_t kMaxPerChannel = 10000;

inline constexpr const ErrorId& kErrBadJson = json::kErrBadJson;
inline constexpr ErrorId kErrBadSig{"bad_sig"};
inline constexpr ErrorId kErrStaleVersion{"stale_version"};
inline constexpr ErrorId kErrNotAdmin{"not_admin"};
inline constexpr ErrorId kErrNotAuthorOrAdmin{"not_author_or_admin"};
inline constexpr ErrorId kErrImmutable{"immutable_field_changed"};
inline constexpr ErrorId kErrUnknownChannel{"unknown_channel"};

// The post document; the node interprets post_id, channel_id,
// author_pub_key, version, created_at_ms, deleted, signed_by_pub_key and
// sig_b64.
struct Post {
  std::string post_id;
  std::string channel_id;
  std::string author_pub_key;
  int64_t version = 0;
  std::string text;
  std::string attachment_json;
  int64_t created_at_ms = 0;
  int64_t edited_at_ms = 0;
  bool deleted = false;
  std::string signed_by_pub_key;
  int64_t signed_at_ms = 0;
  std::string sig_b64;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("post_id", &Post::post_id), json::Field("channel_id", &Post::channel_id),
      json::Field("author_pub_key", &Post::author_pub_key), json::Field("version", &Post::version),
      json::Field("text", &Post::text), json::Field("attachment_json", &Post::attachment_json, json::kOmitEmpty),
      json::Field("created_at_ms", &Post::created_at_ms),
      json::Field("edited_at_ms", &Post::edited_at_ms, json::kOmitEmpty),
      json::Field("deleted", &Post::deleted, json::kOmitEmpty),
      json::Field("signed_by_pub_key", &Post::signed_by_pub_key), json::Field("signed_at_ms", &Post::signed_at_ms),
      json::Field("sig_b64", &Post::sig_b64));
};

// The body of the envelope that tells a subscriber of an accepted version.
struct ChannelPostNotifyWire {
  std::string channel_id;
  std::string post_id;
  int64_t post_version = 0;
  std::string author_pub_key;
  int64_t created_at_ms = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("channel_id", &ChannelPostNotifyWire::channel_id),
      json::Field("post_id", &ChannelPostNotifyWire::post_id),
      json::Field("post_version", &ChannelPostNotifyWire::post_version),
      json::Field("author_pub_key", &ChannelPostNotifyWire::author_pub_key),
      json::Field("created_at_ms", &ChannelPostNotifyWire::created_at_ms));
};

// The encoded notification body of an accepted post.
std::string NotifyBody(const Post& post);
// The notification envelope for one subscriber: a fresh random UUID, `from`
// (the publishing session's key, or the author for posts from other nodes),
// `to` the subscriber, `body` from NotifyBody, `ts` Unix seconds, kind
// "channel_post_notify", no time to live.
protocol::Envelope NotifyEnvelope(std::string_view body, std::string from, std::string to, int64_t ts);

// "<channel_id>/<created_at_ms as %020d>-<post_id>"
std::string PostKey(std::string_view channel_id, int64_t created_at_ms, std::string_view post_id);

// Post and comment keys end, after their prefix, in the creation time as a
// signed decimal zero-padded to 20 characters, "-" and the item's id.
struct TimedKey {
  int64_t created_at_ms = 0;
  std::string_view id;
};
std::string MakeTimedKey(std::string_view prefix, int64_t created_at_ms, std::string_view id);
std::optional<TimedKey> ParseTimedKey(std::string_view key, size_t prefix_size);

// What the comments store asks about a post.
class PostLookup {
 public:
  virtual ~PostLookup() = default;
  struct Active {
    bool found = false;
    bool deleted = false;  // the stored version is a tombstone
  };
  virtual Result<Active> GetActive(std::string_view channel_id, std::string_view post_id) = 0;
};

class Store final : public PostLookup {
 public:
  // Creates the buckets when missing and builds the index once for a
  // database written without it. `db` and `channels` must outlive the
  // store. A limit of 0 or less keeps every post.
  static Result<std::unique_ptr<Store>> New(kv::Db& db, channels::Lookup& channels,
                                            int64_t max_per_channel = kMaxPerChannel);

  // Checks, in order: typed reading (kErrBadJson), the item signature
  // (kErrBadSig), the channel lookup for the signer (its error unchanged;
  // kErrUnknownChannel), room in the database (kv::kErrStorageFull); then in
  // one write transaction, against the stored
  // version: stored >= new (kErrStaleVersion), a changed channel_id,
  // author_pub_key or created_at_ms (kErrImmutable), a signer who is neither
  // the stored author nor an admin (kErrNotAuthorOrAdmin); or for a new post:
  // version != 1 (kErrStaleVersion), signer != author (kErrNotAuthorOrAdmin),
  // author not an admin (kErrNotAdmin). A new post then evicts the oldest
  // entries beyond the limit in the same transaction (possibly itself).
  Result<Post> Put(std::string_view post_json);

  struct Page {
    std::vector<std::string> posts;
    int64_t next_since_ms = 0;  // 0: the channel's posts ran out
  };
  // From creation time `since_ms` on, oldest first, at most `limit`.
  Result<Page> List(std::string_view channel_id, int64_t since_ms, int64_t limit);
  // The newest `limit` (>= 1), oldest first.
  Result<std::vector<std::string>> ListLast(std::string_view channel_id, int64_t limit);
  Result<Active> GetActive(std::string_view channel_id, std::string_view post_id) override;
  Status DeleteChannel(std::string_view channel_id);
  // Entries of all channels.
  Result<uint64_t> Count();

 private:
  Store(kv::Db& db, channels::Lookup& channels, int64_t max_per_channel)
      : db_(db), channels_(channels), max_per_channel_(max_per_channel) {}
  kv::Db& db_;
  channels::Lookup& channels_;
  int64_t max_per_channel_;
};

}  // namespace kestrune::posts
