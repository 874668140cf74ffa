#include "cmd/kestrune/db_check.h"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "internal/backup/store.h"
#include "internal/banlist/store.h"
#include "internal/channels/store.h"
#include "internal/channelsubs/record.h"
#include "internal/channelsubs/store.h"
#include "internal/comments/store.h"
#include "internal/federation/queue.h"
#include "internal/fedpeers/store.h"
#include "internal/groups/store.h"
#include "internal/handles/store.h"
#include "internal/homenode/store.h"
#include "internal/identity/store.h"
#include "internal/invites/store.h"
#include "internal/media/records.h"
#include "internal/media/store.h"
#include "internal/posts/store.h"
#include "internal/prekeys/store.h"
#include "internal/protocol/records.h"
#include "internal/push/store.h"
#include "internal/revocations/store.h"
#include "lib/base/encoding.h"
#include "lib/json/codec.h"

namespace kestrune::cli {
namespace {

Error Why(std::string text) { return Error::Msg(std::move(text)); }

// The value as the record `T`, wrapped in what was being read.
template <class T>
Result<T> DecodeAs(std::string_view value, std::string_view what) {
  auto r = json::Decode<T>(value);
  if (!r) return r.error().Wrap(what);
  return r;
}

template <class T>
Status Only(const Result<T>& r) {
  if (!r) return r.error();
  return Ok();
}

Status KeyIs(std::string_view key, std::string_view want, std::string_view field) {
  if (key == want) return Ok();
  return Why(fmt::format("key is not the record's {} \"{}\"", field, EscapeBytes(want)));
}

// A key made of a u32be length-prefixed part, then the rest (which must not
// be empty); `parts` such prefixed parts in a row.
Status LengthPrefixedKey(std::string_view key, int parts) {
  for (int i = 0; i < parts; ++i) {
    if (key.size() < 4) return Why("key shorter than its length prefix");
    uint32_t n = 0;
    for (int b = 0; b < 4; ++b) n = n << 8 | static_cast<uint8_t>(key[b]);
    if (n > key.size() - 4) return Why(fmt::format("length prefix {} runs past the key", n));
    key.remove_prefix(4 + n);
  }
  if (key.empty()) return Why("key holds no id after its prefix");
  return Ok();
}

// The stored snapshot documents (channels, groups): the state record, then
// the snapshot text inside it; the key is the snapshot's id.
template <class State, class Snapshot, class Id>
Status SignedSnapshot(std::string_view key, std::string_view value, Id id) {
  auto state = DecodeAs<State>(value, "state record");
  if (!state) return state.error();
  auto snap = DecodeAs<Snapshot>(state->snapshot_json, "snapshot_json");
  if (!snap) return snap.error();
  return KeyIs(key, (*snap).*id, "id");
}

Status Envelopes(std::string_view key, std::string_view value) {
  auto env = DecodeAs<protocol::Envelope>(value, "envelope");
  if (!env) return env.error();
  if (key == homenode::EnvelopeKey(*env, false) || key == homenode::EnvelopeKey(*env, true)) return Ok();
  return Why(fmt::format("key is not the envelope's to/class/ts-id \"{}\"", EscapeBytes(homenode::EnvelopeKey(*env, false))));
}

Status Users(std::string_view key, std::string_view value) {
  auto rec = DecodeAs<protocol::UserRecord>(value, "user record");
  if (!rec) return rec.error();
  return KeyIs(key, rec->username, "username");
}

Status Prekeys(std::string_view key, std::string_view value) {
  const size_t slash = key.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return Why("key is not <owner>/<part>");
  const std::string_view part = key.substr(slash + 1);
  const std::string_view head = key.substr(0, slash);
  if (head.ends_with("/one") && head.size() > 4) {
    if (part.size() != 10 || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return Why("one-time prekey id is not 10 digits");
    }
    return Only(DecodeAs<protocol::PreKeyEntry>(value, "one-time prekey"));
  }
  if (part == "identity") return value.empty() ? Why("empty identity key") : Ok();
  if (part == "signed") return Only(DecodeAs<protocol::PreKeyEntry>(value, "signed prekey"));
  if (part == "kyber") return Only(DecodeAs<protocol::SignedKyberPreKeyEntry>(value, "kyber prekey"));
  if (part == "signed_ts") {
    return value.size() == 8 ? Ok() : Why(fmt::format("signed_ts is {} bytes, not 8", value.size()));
  }
  return Why(fmt::format("unknown part \"{}\"", EscapeBytes(part)));
}

Status Backup(std::string_view key, std::string_view value) {
  if (key.size() != backup::kOwnerSize) return Why(fmt::format("key is {} bytes, not a 32-byte owner key", key.size()));
  auto rec = backup::DecodeValue(AsBytes(key), AsBytes(value));
  if (!rec) return rec.error();
  return Ok();
}

Status PushTokens(std::string_view key, std::string_view value) {
  if (key.find('/') == std::string_view::npos) return Why("key is not <key text>/<device tag>");
  return Only(DecodeAs<push::TokenRecord>(value, "token record"));
}

Status Media(std::string_view, std::string_view value) {
  auto entry = DecodeAs<media::EntryView>(value, "media entry");
  if (!entry) return entry.error();
  auto blob = Base64StdDecode(entry->ciphertext.text());
  if (!blob) return blob.error().Wrap("ciphertext");
  if (static_cast<int64_t>(blob->size()) != entry->size_bytes) {
    return Why(fmt::format("ciphertext holds {} bytes, size_bytes says {}", blob->size(), entry->size_bytes));
  }
  return Ok();
}

Status MediaQuota(std::string_view, std::string_view value) {
  return Only(DecodeAs<media::QuotaWire>(value, "quota record"));
}

Status Invites(std::string_view key, std::string_view value) {
  auto stored = DecodeAs<protocol::StoredInvite>(value, "invite");
  if (!stored) return stored.error();
  return KeyIs(key, stored->descriptor.invite_id, "invite_id");
}

Status InvitesByOwner(std::string_view key, std::string_view value) {
  const size_t slash = key.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == key.size()) return Why("key is not <owner>/<invite id>");
  return value.empty() ? Ok() : Why("index value is not empty");
}

Status Revocations(std::string_view key, std::string_view value) {
  if (key.find('/') == std::string_view::npos) return Why("key is not <revoker>/<sender>");
  return value.size() == 64 ? Ok() : Why(fmt::format("signature is {} bytes, not 64", value.size()));
}

Status Channels(std::string_view key, std::string_view value) {
  return SignedSnapshot<channels::SignedState, channels::Snapshot>(key, value, &channels::Snapshot::channel_id);
}

Status Groups(std::string_view key, std::string_view value) {
  return SignedSnapshot<groups::SignedState, groups::Snapshot>(key, value, &groups::Snapshot::group_id);
}

Status Posts(std::string_view key, std::string_view value) {
  auto post = DecodeAs<posts::Post>(value, "post");
  if (!post) return post.error();
  return KeyIs(key, posts::PostKey(post->channel_id, post->created_at_ms, post->post_id), "channel/time-id");
}

Status Comments(std::string_view key, std::string_view value) {
  auto c = DecodeAs<comments::Comment>(value, "comment");
  if (!c) return c.error();
  return KeyIs(key, comments::CommentKey(c->channel_id, c->parent_post_id, c->created_at_ms, c->comment_id),
               "channel/post/time-id");
}

// The id indexes hold the item's key in its main bucket.
Status PostsById(std::string_view key, std::string_view value) {
  if (Status st = LengthPrefixedKey(key, 1); !st) return st;
  return value.empty() ? Why("index value is empty") : Ok();
}

Status CommentsById(std::string_view key, std::string_view value) {
  if (Status st = LengthPrefixedKey(key, 2); !st) return st;
  return value.empty() ? Why("index value is empty") : Ok();
}

Status PostsCount(std::string_view, std::string_view value) {
  return value.size() == 8 ? Ok() : Why(fmt::format("count is {} bytes, not 8", value.size()));
}

Status IndexMeta(std::string_view, std::string_view) { return Ok(); }

Status ChannelSubs(std::string_view key, std::string_view value) {
  if (key.find('/') == std::string_view::npos) return Why("key is not <channel>/<subscriber>");
  return Only(DecodeAs<channelsubs::SubRecord>(value, "subscription"));
}

Status ChannelHandles(std::string_view key, std::string_view value) {
  auto rec = DecodeAs<handles::ChannelHandleRecord>(value, "handle record");
  if (!rec) return rec.error();
  return KeyIs(key, rec->handle, "handle");
}

Status Bans(std::string_view key, std::string_view value) {
  auto rec = DecodeAs<banlist::Record>(value, "ban");
  if (!rec) return rec.error();
  return KeyIs(key, rec->pubkey, "pubkey");
}

Status Neighbors(std::string_view key, std::string_view value) {
  auto rec = DecodeAs<fedpeers::Neighbor>(value, "neighbour");
  if (!rec) return rec.error();
  return KeyIs(key, rec->peer_id, "peerID");
}

Status PendingForward(std::string_view key, std::string_view value) {
  auto p = DecodeAs<federation::Pending>(value, "pending copy");
  if (!p) return p.error();
  return KeyIs(key, federation::PendingKey(p->target, p->envelope.id), "target/envelope id");
}

constexpr std::array<std::pair<std::string_view, EntryCheck>, 24> kChecks = {{
    {homenode::kBucket, Envelopes},
    {identity::kUsersBucket, Users},
    {prekeys::kBucket, Prekeys},
    {backup::kBucket, Backup},
    {push::kBucket, PushTokens},
    {media::kBucketMedia, Media},
    {media::kBucketQuota, MediaQuota},
    {invites::kInvitesBucket, Invites},
    {invites::kByOwnerBucket, InvitesByOwner},
    {revocations::kBucket, Revocations},
    {channels::kBucket, Channels},
    {posts::kBucket, Posts},
    {posts::kByIdBucket, PostsById},
    {posts::kCountBucket, PostsCount},
    {posts::kMetaBucket, IndexMeta},
    {comments::kBucket, Comments},
    {comments::kByIdBucket, CommentsById},
    {comments::kMetaBucket, IndexMeta},
    {channelsubs::kBucket, ChannelSubs},
    {handles::kChannelHandleBucket, ChannelHandles},
    {groups::kBucket, Groups},
    {banlist::kBucket, Bans},
    {fedpeers::kBucket, Neighbors},
    {federation::kPendingBucket, PendingForward},
}};

}  // namespace

EntryCheck FindEntryCheck(std::string_view bucket) {
  for (const auto& [name, check] : kChecks) {
    if (name == bucket) return check;
  }
  return nullptr;
}

std::string EscapeBytes(std::string_view bytes, bool quoted) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (quoted && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace kestrune::cli
