#pragma once

// Channel comments: the latest accepted version of each comment on a post.
// Anyone may write a comment's first version on a live post of a channel
// whose state allows comments; the author or any channel admin replaces it
// with a higher version (an edit or a tombstone). Comments are not limited
// in number and raise no notifications.
//
// Buckets in the channel database:
//   "comments"        key <channel_id> "/" <parent_post_id> "/" <created_at_ms as %020d> "-" <comment_id>
//                     value the comment text exactly as accepted
//   "comments_by_id"  key u32be(len channel_id) <channel_id> u32be(len parent_post_id) <parent_post_id> <comment_id>
//                     value the comment's key in "comments"
//   "comments_meta"   key "index"   value "1" once the index is complete
//
// As for posts, the index makes finding a comment O(log n), is kept in the
// same transaction as every change, and is built once for a database written
// without it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/channels/store.h"
#include "internal/posts/store.h"
#include "lib/base/error.h"
#include "lib/json/codec.h"
#include "lib/json/typed.h"
#include "lib/kv/kv.h"

namespace kestrune::comments {

inline constexpr std::string_view kBucket = "comments";
inline constexpr std::string_view kByIdBucket = "comments_by_id";
inline constexpr std::string_view kMetaBucket = "comments_meta";

inline constexpr const ErrorId& kErrBadJson = json::kErrBadJson;
inline constexpr ErrorId kErrBadSig{"bad_sig"};
inline constexpr ErrorId kErrStaleVersion{"stale_version"};
inline constexpr ErrorId kErrNotAuthorOrAdmin{"not_author_or_admin"};
inline constexpr ErrorId kErrImmutable{"immutable_field_changed"};
inline constexpr ErrorId kErrUnknownChannel{"unknown_channel"};
inline constexpr ErrorId kErrUnknownPost{"unknown_post"};
inline constexpr ErrorId kErrCommentsDisabled{"comments_disabled"};

struct Comment {
  std::string comment_id;
  std::string channel_id;
  std::string parent_post_id;
  std::string author_pub_key;
  int64_t version = 0;
  std::string text;
  int64_t created_at_ms = 0;
  int64_t edited_at_ms = 0;
  bool deleted = false;
  std::string signed_by_pub_key;
  int64_t signed_at_ms = 0;
  std::string sig_b64;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("comment_id", &Comment::comment_id), json::Field("channel_id", &Comment::channel_id),
      json::Field("parent_post_id", &Comment::parent_post_id),
      json::Field("author_pub_key", &Comment::author_pub_key), json::Field("version", &Comment::version),
      json::Field("text", &Comment::text), json::Field("created_at_ms", &Comment::created_at_ms),
      json::Field("edited_at_ms", &Comment::edited_at_ms, json::kOmitEmpty),
      json::Field("deleted", &Comment::deleted, json::kOmitEmpty),
      json::Field("signed_by_pub_key", &Comment::signed_by_pub_key),
      json::Field("signed_at_ms", &Comment::signed_at_ms), json::Field("sig_b64", &Comment::sig_b64));
};

// "<channel_id>/<parent_post_id>/<created_at_ms as %020d>-<comment_id>"
std::string CommentKey(std::string_view channel_id, std::string_view post_id, int64_t created_at_ms,
                       std::string_view comment_id);

class Store {
 public:
  // `db`, `channels` and `posts` must outlive the store.
  static Result<std::unique_ptr<Store>> New(kv::Db& db, channels::Lookup& channels, posts::PostLookup& posts);

  // Checks, in order: typed reading (kErrBadJson), the item signature
  // (kErrBadSig); for a first version (1): comments enabled on a known
  // channel (kErrUnknownChannel, kErrCommentsDisabled), a live parent post
  // (kErrUnknownPost), the signer counting as no admin; for later versions
  // the signer's admin status (an unknown channel counts as not admin).
  // Lookup errors are returned unchanged. Room in the database
  // (kv::kErrStorageFull). Then in one write transaction
  // against the stored version: stored >= new (kErrStaleVersion), a changed
  // channel, parent post, author or creation time (kErrImmutable), a signer
  // who is neither the stored author nor an admin (kErrNotAuthorOrAdmin); or
  // without one: version != 1 (kErrStaleVersion), signer != author
  // (kErrNotAuthorOrAdmin).
  Result<Comment> Put(std::string_view comment_json);

  struct Page {
    std::vector<std::string> comments;
    int64_t next_since_ms = 0;  // 0: the post's comments ran out
  };
  // The post's comments from creation time `since_ms` on, oldest first.
  Result<Page> List(std::string_view channel_id, std::string_view post_id, int64_t since_ms, int64_t limit);
  Status DeleteChannel(std::string_view channel_id);
  Result<uint64_t> Count();

 private:
  Store(kv::Db& db, channels::Lookup& channels, posts::PostLookup& posts)
      : db_(db), channels_(channels), posts_(posts) {}
  kv::Db& db_;
  channels::Lookup& channels_;
  posts::PostLookup& posts_;
};

}  // namespace kestrune::comments
