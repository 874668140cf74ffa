#include "internal/comments/store.h"

#include <optional>
#include <utility>

#include "internal/crypto/documents.h"
#include "lib/json/typed.h"

namespace kestrune::comments {
namespace {

std::string PostPrefix(std::string_view channel_id, std::string_view post_id) {
  std::string p;
  p.reserve(channel_id.size() + post_id.size() + 2);
  p.append(channel_id).append("/").append(post_id).append("/");
  return p;
}

std::string IndexPrefix(std::string_view channel_id) {
  std::string k;
  kv::AppendLengthPrefixed(k, channel_id);
  return k;
}

std::string IndexKey(std::string_view channel_id, std::string_view post_id, std::string_view comment_id) {
  std::string k = IndexPrefix(channel_id);
  kv::AppendLengthPrefixed(k, post_id);
  k.append(comment_id);
  return k;
}

Result<std::optional<Comment>> FindStored(kv::Txn& txn, const Comment& c) {
  auto key = txn.Get(kByIdBucket, IndexKey(c.channel_id, c.parent_post_id, c.comment_id));
  if (!key) return key.error();
  if (!key->has_value()) return std::optional<Comment>();
  auto value = txn.Get(kBucket, **key);
  if (!value) return value.error();
  if (!value->has_value()) return std::optional<Comment>();
  auto stored = json::Decode<Comment>(**value);
  if (!stored || stored->comment_id != c.comment_id) return std::optional<Comment>();
  return std::optional<Comment>(std::move(*stored));
}

// Builds the index from "comments" alone; a comment found under two keys is
// indexed under the first.
Status BuildIndex(kv::Txn& txn) {
  if (auto st = txn.ClearBucket(kByIdBucket); !st) return st;
  auto cur = txn.OpenCursor(kBucket);
  if (!cur) return cur.error();
  for (auto e = cur->First(); e; e = cur->Next()) {
    auto c = json::Decode<Comment>(e->value);
    if (!c || CommentKey(c->channel_id, c->parent_post_id, c->created_at_ms, c->comment_id) != e->key) continue;
    const std::string index_key = IndexKey(c->channel_id, c->parent_post_id, c->comment_id);
    auto seen = txn.Get(kByIdBucket, index_key);
    if (!seen) return seen.error();
    if (seen->has_value()) continue;
    if (auto st = txn.Put(kByIdBucket, index_key, e->key); !st) return st;
  }
  return txn.Put(kMetaBucket, "index", "1");
}

}  // namespace

std::string CommentKey(std::string_view channel_id, std::string_view post_id, int64_t created_at_ms,
                       std::string_view comment_id) {
  return posts::MakeTimedKey(PostPrefix(channel_id, post_id), created_at_ms, comment_id);
}

Result<std::unique_ptr<Store>> Store::New(kv::Db& db, channels::Lookup& channels, posts::PostLookup& posts) {
  Status st = db.Update([](kv::Txn& txn) -> Status {
    for (std::string_view b : {kBucket, kByIdBucket, kMetaBucket}) {
      if (auto created = txn.CreateBucketIfNotExists(b); !created) return created;
    }
    auto built = txn.Get(kMetaBucket, "index");
    if (!built) return built.error();
    if (built->has_value()) return Ok();
    return BuildIndex(txn);
  });
  if (!st) return st.error();
  return std::unique_ptr<Store>(new Store(db, channels, posts));
}

Result<Comment> Store::Put(std::string_view comment_json) {
  auto c = json::ReadTyped<Comment>(comment_json);
  if (!c) return c.error();
  if (!crypto::VerifyCommentSig(comment_json, c->signed_by_pub_key, c->sig_b64)) return kErrBadSig;
  bool signer_is_admin = false;
  if (c->version == 1) {
    auto enabled = channels_.CommentsEnabled(c->channel_id);
    if (!enabled) return enabled.error();
    if (!*enabled) return kErrUnknownChannel;
    if (!**enabled) return kErrCommentsDisabled;
    auto post = posts_.GetActive(c->channel_id, c->parent_post_id);
    if (!post) return post.error();
    if (!post->found || post->deleted) return kErrUnknownPost;
  } else {
    auto admin = channels_.IsAdmin(c->channel_id, c->signed_by_pub_key);
    if (!admin) return admin.error();
    signer_is_admin = admin->value_or(false);
  }

  const std::string key = CommentKey(c->channel_id, c->parent_post_id, c->created_at_ms, c->comment_id);
  // The entry and its index entry.
  if (Status room = db_.Room(comment_json.size() + 2 * key.size()); !room) return room.error();
  Status st = db_.Update([&](kv::Txn& txn) -> Status {
    auto stored = FindStored(txn, *c);
    if (!stored) return stored.error();
    if (*stored) {
      const Comment& old = **stored;
      if (old.version >= c->version) return kErrStaleVersion;
      if (old.channel_id != c->channel_id || old.parent_post_id != c->parent_post_id ||
          old.author_pub_key != c->author_pub_key || old.created_at_ms != c->created_at_ms) {
        return kErrImmutable;
      }
      if (c->signed_by_pub_key != old.author_pub_key && !signer_is_admin) return kErrNotAuthorOrAdmin;
      return txn.Put(kBucket, key, comment_json);
    }
    if (c->version != 1) return kErrStaleVersion;
    if (c->signed_by_pub_key != c->author_pub_key) return kErrNotAuthorOrAdmin;
    if (auto put = txn.Put(kBucket, key, comment_json); !put) return put;
    return txn.Put(kByIdBucket, IndexKey(c->channel_id, c->parent_post_id, c->comment_id), key);
  });
  if (!st) return st.error();
  return c;
}

Result<Store::Page> Store::List(std::string_view channel_id, std::string_view post_id, int64_t since_ms,
                                int64_t limit) {
  Page page;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    page = {};
    auto cur = txn.OpenCursor(kBucket);
    if (!cur) return cur.error();
    const std::string prefix = PostPrefix(channel_id, post_id);
    int64_t last_created = 0;
    for (auto e = cur->Seek(posts::MakeTimedKey(prefix, since_ms, "")); e && e->key.starts_with(prefix);
         e = cur->Next()) {
      if (static_cast<int64_t>(page.comments.size()) >= limit) {
        page.next_since_ms = last_created + 1;
        break;
      }
      page.comments.emplace_back(e->value);
      if (auto parts = posts::ParseTimedKey(e->key, prefix.size())) {
        last_created = parts->created_at_ms;
      } else {
        auto stored = json::Decode<Comment>(e->value);
        last_created = stored ? stored->created_at_ms : 0;
      }
    }
    return Ok();
  });
  if (!st) return st.error();
  return page;
}

Status Store::DeleteChannel(std::string_view channel_id) {
  return db_.Update([&](kv::Txn& txn) -> Status {
    std::string prefix(channel_id);
    prefix.push_back('/');
    if (auto n = kv::DeletePrefix(txn, kBucket, prefix); !n) return n.error();
    if (auto n = kv::DeletePrefix(txn, kByIdBucket, IndexPrefix(channel_id)); !n) return n.error();
    return Ok();
  });
}

Result<uint64_t> Store::Count() { return kv::CountBucket(db_, kBucket); }

}  // namespace kestrune::comments
