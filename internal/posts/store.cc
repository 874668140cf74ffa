/*
 * Keeps signed channel posts in a key-value database, with an index that finds a post by id and a
 * running count per channel. A write is parsed, checked for its signature and the signer's rights,
 * then compared with the stored version and saved in one transaction that also updates the index
 * and count and evicts old entries. Listings walk the posts in key order; single lookups go
 * through the index. The store is opened through New, which creates the buckets and fills the
 * index when its marker is absent.
 */
#include "internal/posts/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "internal/crypto/documents.h"
#include "internal/crypto/uuid.h"
#include "internal/protocol/records.h"
#include "lib/json/typed.h"

namespace kestrune::posts {
namespace {

// Width of the creation time in a key, sign included.
constexpr size_t kTimeWidth = 20;

std::string ChannelPrefix(std::string_view channel_id) {
  std::string p(channel_id);
  p.push_back('/');
  return p;
}

// The length in front keeps the two ids apart: channel "a" with post "bc" and channel "ab" with
// post "c" would otherwise share a key. An empty post id gives the prefix of the channel's whole
// index.
std::string IndexKey(std::string_view channel_id, std::string_view post_id) {
  std::string k;
  k.reserve(4 + channel_id.size() + post_id.size());
  kv::AppendLengthPrefixed(k, channel_id);
  k.append(post_id);
  return k;
}

// Works from the last byte back, so the highest byte comes first: 258 becomes six zero bytes, then
// 1 and 2.
std::string EncodeCount(uint64_t n) {
  std::string v(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) v[i] = static_cast<char>(n & 0xff);
  return v;
}

uint64_t DecodeCount(std::string_view v) {
  uint64_t n = 0;
  if (v.size() != 8) return 0;
  // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and spoil
  // the higher bytes.
  for (char c : v) n = (n << 8) | static_cast<uint8_t>(c);
  return n;
}

Result<uint64_t> ReadCount(kv::Txn& txn, std::string_view channel_id) {
  auto raw = txn.Get(kCountBucket, channel_id);
  if (!raw) return raw.error();
  return raw->has_value() ? DecodeCount(**raw) : 0;
}

Status WriteCount(kv::Txn& txn, std::string_view channel_id, uint64_t n) {
  // Zero is kept as no entry at all, which ReadCount reads back as zero.
  if (n == 0) return txn.Delete(kCountBucket, channel_id);
  return txn.Put(kCountBucket, channel_id, EncodeCount(n));
}

// The stored version of a post, found through the index; an entry that no
// longer decodes counts as absent.
Result<std::optional<Post>> FindStored(kv::Txn& txn, std::string_view channel_id, std::string_view post_id) {
  auto key = txn.Get(kByIdBucket, IndexKey(channel_id, post_id));
  if (!key) return key.error();
  if (!key->has_value()) return std::optional<Post>();
  auto value = txn.Get(kBucket, **key);
  if (!value) return value.error();
  if (!value->has_value()) return std::optional<Post>();
  auto post = json::Decode<Post>(**value);
  if (!post || post->post_id != post_id) return std::optional<Post>();
  return std::optional<Post>(std::move(*post));
}

// Builds the index and the counts from "posts" alone, in one transaction.
// A post found under two keys is indexed under the first, as a walk of the
// channel would find it.
Status BuildIndex(kv::Txn& txn) {
  // Old entries must go first, as the loop keeps an index entry it finds and would keep a stale
  // one too.
  if (auto st = txn.ClearBucket(kByIdBucket); !st) return st;
  if (auto st = txn.ClearBucket(kCountBucket); !st) return st;
  auto cur = txn.OpenCursor(kBucket);
  if (!cur) return cur.error();
  std::map<std::string, uint64_t, std::less<>> counts;
  for (auto e = cur->First(); e; e = cur->Next()) {
    const size_t slash = e->key.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view channel_id = e->key.substr(0, slash);
    // Counted before decoding, so unreadable posts are included; Evict removes those as well and
    // lowers the count for each.
    ++counts[std::string(channel_id)];
    auto post = json::Decode<Post>(e->value);
    // Indexed only if its own fields give back this key, since Put writes an edit to the computed
    // key and expects to replace the entry there.
    if (!post || post->channel_id != channel_id || PostKey(channel_id, post->created_at_ms, post->post_id) != e->key) {
      continue;
    }
    const std::string index_key = IndexKey(channel_id, post->post_id);
    auto seen = txn.Get(kByIdBucket, index_key);
    if (!seen) return seen.error();
    if (seen->has_value()) continue;
    if (auto st = txn.Put(kByIdBucket, index_key, e->key); !st) return st;
  }
  for (const auto& [channel_id, n] : counts) {
    if (auto st = WriteCount(txn, channel_id, n); !st) return st;
  }
  return txn.Put(kMetaBucket, "index", "1");
}

// Removes the oldest entries of the channel until at most `limit` remain.
Status Evict(kv::Txn& txn, std::string_view channel_id, uint64_t& count, uint64_t limit) {
  const std::string prefix = ChannelPrefix(channel_id);
  auto cur = txn.OpenCursor(kBucket);
  if (!cur) return cur.error();
  while (count > limit) {
    auto e = cur->Seek(prefix);
    if (!e || !e->key.starts_with(prefix)) break;
    if (auto parts = ParseTimedKey(e->key, channel_id.size() + 1)) {
      const std::string index_key = IndexKey(channel_id, parts->id);
      auto indexed = txn.Get(kByIdBucket, index_key);
      if (!indexed) return indexed.error();
      // The same id may be stored under two times, so the index entry goes only if it points at
      // the key being removed.
      if (indexed->has_value() && **indexed == e->key) {
        if (auto st = txn.Delete(kByIdBucket, index_key); !st) return st;
      }
    }
    if (auto st = cur->Delete(); !st) return st;
    --count;
  }
  return Ok();
}

}  // namespace

// Zero padding makes byte order follow time from 0 up; unpadded, "1000" would sort before "999".
// The sign comes before the zeros, and '-' sorts below '0', so negative times precede the rest.
std::string MakeTimedKey(std::string_view prefix, int64_t created_at_ms, std::string_view id) {
  return fmt::format("{}{:0{}}-{}", prefix, created_at_ms, kTimeWidth, id);
}

// The separator is found by position, so an id may contain '-'. With prefix size 3,
// "ch/-0000000000000000005-neg" has it at 23 and gives -5 and "neg". The prefix is not compared,
// and the returned id is a view into `key`.
std::optional<TimedKey> ParseTimedKey(std::string_view key, size_t prefix_size) {
  if (key.size() < prefix_size + kTimeWidth + 1 || key[prefix_size + kTimeWidth] != '-') return std::nullopt;
  std::string_view digits = key.substr(prefix_size, kTimeWidth);
  const bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  TimedKey parts;
  // Negating as unsigned admits the smallest int64, whose magnitude of 2^63 has no positive int64.
  parts.created_at_ms = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  parts.id = key.substr(prefix_size + kTimeWidth + 1);
  return parts;
}

std::string PostKey(std::string_view channel_id, int64_t created_at_ms, std::string_view post_id) {
  return MakeTimedKey(ChannelPrefix(channel_id), created_at_ms, post_id);
}

std::string NotifyBody(const Post& post) {
  ChannelPostNotifyWire n;
  n.channel_id = post.channel_id;
  n.post_id = post.post_id;
  n.post_version = post.version;
  n.author_pub_key = post.author_pub_key;
  n.created_at_ms = post.created_at_ms;
  return json::Encode(n);
}

protocol::Envelope NotifyEnvelope(std::string_view body, std::string from, std::string to, int64_t ts) {
  protocol::Envelope env;
  env.id = crypto::NewUuid();
  env.from = std::move(from);
  env.to = std::move(to);
  env.payload = json::Base64Text::FromBytes(AsBytes(body));
  env.ts = ts;
  env.kind = protocol::kKindChannelPostNotify;
  return env;
}

Result<std::unique_ptr<Store>> Store::New(kv::Db& db, channels::Lookup& channels, int64_t max_per_channel) {
  Status st = db.Update([](kv::Txn& txn) -> Status {
    for (std::string_view b : {kBucket, kByIdBucket, kCountBucket, kMetaBucket}) {
      if (auto created = txn.CreateBucketIfNotExists(b); !created) return created;
    }
    auto built = txn.Get(kMetaBucket, "index");
    if (!built) return built.error();
    if (built->has_value()) return Ok();
    return BuildIndex(txn);
  });
  if (!st) return st.error();
  return std::unique_ptr<Store>(new Store(db, channels, max_per_channel));
}

Result<Post> Store::Put(std::string_view post_json) {
  auto post = json::ReadTyped<Post>(post_json);
  if (!post) return post.error();
  if (post->post_id.find('/') != std::string::npos) return kErrBadJson;
  if (!crypto::VerifyPostSig(post_json, post->signed_by_pub_key, post->sig_b64)) return kErrBadSig;
  auto admin = channels_.IsAdmin(post->channel_id, post->signed_by_pub_key);
  if (!admin) return admin.error();
  if (!*admin) return kErrUnknownChannel;
  const bool signer_is_admin = **admin;

  const std::string key = PostKey(post->channel_id, post->created_at_ms, post->post_id);
  // The entry, its index entry and the channel's count.
  if (Status room = db_.Room(post_json.size() + 3 * key.size()); !room) return room.error();
  Status st = db_.Update([&](kv::Txn& txn) -> Status {
    auto stored = FindStored(txn, post->channel_id, post->post_id);
    if (!stored) return stored.error();
    if (*stored) {
      const Post& old = **stored;
      if (old.version >= post->version) return kErrStaleVersion;
      if (old.channel_id != post->channel_id || old.author_pub_key != post->author_pub_key ||
          old.created_at_ms != post->created_at_ms) {
        return kErrImmutable;
      }
      // An author who is no longer an admin can still edit the post; another signer must be an
      // admin now.
      if (post->signed_by_pub_key != old.author_pub_key && !signer_is_admin) return kErrNotAuthorOrAdmin;
      // The key parts cannot change, so the edit replaces the entry in place.
      return txn.Put(kBucket, key, post_json);
    }
    if (post->version != 1) return kErrStaleVersion;
    if (post->signed_by_pub_key != post->author_pub_key) return kErrNotAuthorOrAdmin;
    // The signer is the author here, so the lookup above answered for both.
    if (!signer_is_admin) return kErrNotAdmin;

    auto existing = txn.Get(kBucket, key);
    if (!existing) return existing.error();
    // The key may be taken though FindStored saw nothing, say by a value that no longer decodes;
    // replacing it adds nothing to the count.
    const bool overwrites = existing->has_value();
    if (auto put = txn.Put(kBucket, key, post_json); !put) return put;
    if (auto put = txn.Put(kByIdBucket, IndexKey(post->channel_id, post->post_id), key); !put) return put;
    auto count = ReadCount(txn, post->channel_id);
    if (!count) return count.error();
    uint64_t n = *count + (overwrites ? 0 : 1);
    if (max_per_channel_ > 0) {
      // The new post is already stored and competes by key: with a limit of 3 and posts at 10, 20
      // and 30, one at 1 makes n 4 and is itself removed.
      if (auto ev = Evict(txn, post->channel_id, n, static_cast<uint64_t>(max_per_channel_)); !ev) return ev;
    }
    return WriteCount(txn, post->channel_id, n);
  });
  if (!st) return st.error();
  return post;
}

Result<Store::Page> Store::List(std::string_view channel_id, int64_t since_ms, int64_t limit) {
  Page page;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    page = {};
    auto cur = txn.OpenCursor(kBucket);
    if (!cur) return cur.error();
    const std::string prefix = ChannelPrefix(channel_id);
    const std::string start = MakeTimedKey(prefix, since_ms, "");
    int64_t last_created = 0;
    for (auto e = cur->Seek(start); e && e->key.starts_with(prefix); e = cur->Next()) {
      // Tested only once a further entry exists, so a page that ends on the last post leaves
      // next_since_ms at 0. With posts at 100 and 200 and a limit of 1, the first page gives 101.
      if (static_cast<int64_t>(page.posts.size()) >= limit) {
        page.next_since_ms = last_created + 1;
        break;
      }
      page.posts.emplace_back(e->value);
      if (auto parts = ParseTimedKey(e->key, channel_id.size() + 1)) {
        last_created = parts->created_at_ms;
      } else {
        auto post = json::Decode<Post>(e->value);
        last_created = post ? post->created_at_ms : 0;
      }
    }
    return Ok();
  });
  if (!st) return st.error();
  return page;
}

Result<std::vector<std::string>> Store::ListLast(std::string_view channel_id, int64_t limit) {
  std::vector<std::string> out;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    out.clear();
    auto cur = txn.OpenCursor(kBucket);
    if (!cur) return cur.error();
    const std::string prefix = ChannelPrefix(channel_id);
    // Just past the prefix: '0' follows '/'.
    std::string end(channel_id);
    end.push_back('0');
    auto e = cur->Seek(end);
    // One step back from the first key after the channel is its newest post; with no such key, it
    // is the last in the bucket. For an empty channel the prefix test below ends the loop at once.
    e = e ? cur->Prev() : cur->Last();
    for (; e && e->key.starts_with(prefix) && static_cast<int64_t>(out.size()) < limit; e = cur->Prev()) {
      out.emplace_back(e->value);
    }
    std::reverse(out.begin(), out.end());
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<PostLookup::Active> Store::GetActive(std::string_view channel_id, std::string_view post_id) {
  Active out;
  Status st = db_.View([&](kv::Txn& txn) -> Status {
    auto stored = FindStored(txn, channel_id, post_id);
    if (!stored) return stored.error();
    out = {};
    // A tombstone is found and deleted; an absent post leaves both flags false.
    if (*stored) out = Active{true, (*stored)->deleted};
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Status Store::DeleteChannel(std::string_view channel_id) {
  return db_.Update([&](kv::Txn& txn) -> Status {
    if (auto n = kv::DeletePrefix(txn, kBucket, ChannelPrefix(channel_id)); !n) return n.error();
    // The length prefix confines this to one channel: deleting "ch" leaves the index of "ch2"
    // alone.
    if (auto n = kv::DeletePrefix(txn, kByIdBucket, IndexKey(channel_id, "")); !n) return n.error();
    return txn.Delete(kCountBucket, channel_id);
  });
}

// Taken from the "posts" bucket itself, not from the per-channel counts.
Result<uint64_t> Store::Count() { return kv::CountBucket(db_, kBucket); }

}  // namespace kestrune::posts
