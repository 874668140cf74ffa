// Channel handles: register_channel_handle, lookup_channel_handle,
// subscribe_by_handle.
#include <chrono>
#include <optional>
#include <string>

#include "internal/channels/store.h"
#include "internal/channelsubs/store.h"
#include "internal/handles/store.h"
#include "internal/handles/validator.h"
#include "internal/protocol/frame.h"
#include "internal/wsapi/channel_catchup.h"
#include "internal/wsapi/channel_records.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/handle_directory.h"
#include "internal/wsapi/handle_records.h"
#include "internal/wsapi/handler.h"
#include "internal/wsapi/spawn.h"
#include "lib/kv/kv.h"
#include "lib/log/log.h"

namespace kestrune::wsapi {
namespace {

using namespace std::chrono_literals;
using handles::ChannelHandleRecord;
using Deadline = std::chrono::steady_clock::time_point;

// A record is a few hundred bytes; anything much larger is not one.
constexpr size_t kMaxRegisterPayload = 4096;
// Bounds a background DHT put, counted from when its task starts, and a whole
// lookup_channel_handle request.
constexpr auto kDirectoryLimit = 5s;
// One budget for the DHT lookup, the connection and the catch-up of a single subscribe request;
// these steps share it rather than getting 30 seconds each.
constexpr auto kSubscribeLimit = 30s;
constexpr int64_t kCatchupPosts = 50;

// The members of a channel snapshot that tie it to a handle record.
struct SnapshotOwner {
  std::string channel_id;
  std::string created_by_pub_key;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("channel_id", &SnapshotOwner::channel_id),
                      json::Field("created_by_pub_key", &SnapshotOwner::created_by_pub_key));
};

// A snapshot that does not read has no owner.
SnapshotOwner OwnerOf(std::string_view snapshot_json) {
  auto owner = json::Decode<SnapshotOwner>(snapshot_json);
  // Both callers compare these strings with the record's fields, so for a record with non-empty
  // fields a failed decode shows up as a mismatch and needs no error path.
  if (!owner) return {};
  return std::move(*owner);
}

// Turns a Verify error into the word sent to the client. A malformed handle and an empty address
// list share "bad_format"; an error not listed here becomes "internal".
std::string_view HandleErrReason(const Error& e) {
  if (e.Is(handles::kErrBadFormat) || e.Is(handles::kErrEmptyAddrs)) return "bad_format";
  if (e.Is(handles::kErrBadSig)) return "bad_sig";
  if (e.Is(handles::kErrBadPOW)) return "bad_pow";
  return "internal";
}

// Put and Get must build the key the same way or a published handle is not found again. The handle
// "news" gives "/kestrune/channel-handle/news".
std::string DhtKey(std::string_view handle) { return std::string(handles::kChannelHandleKeyPrefix).append(handle); }

asio::awaitable<void> ReplyHandleError(Session& s, std::string_view handle, std::string_view reason) {
  std::string frame = protocol::EncodeFrame("handle_error", HandleErrorWire{std::string(handle), std::string(reason)});
  co_await s.Reply(std::move(frame));
}

// The DHT put of a registration, in a task of its own so the client's answer
// does not wait for the network.
void PublishInBackground(Session& s, HandleDirectory& directory, const ChannelHandleRecord& rec) {
  // Encoded before the task is spawned, because rec belongs to the caller's frame, which may be
  // gone when the task runs. The task owns copies of the key, value and handle; directory is held
  // by reference and must outlive it.
  const std::string text = json::Encode(rec);
  auto task = [&directory, key = DhtKey(rec.handle), value = Bytes(text.begin(), text.end()),
               handle = rec.handle]() -> asio::awaitable<void> {
    const Deadline deadline = std::chrono::steady_clock::now() + kDirectoryLimit;
    // The lambda is not mutable, so its captures are const in here; these local copies are what
    // can be moved into Put.
    std::string k = key;
    Bytes v = value;
    Status st = co_await directory.Put(std::move(k), std::move(v), deadline);
    // The client's answer does not depend on this put, so a failure can only be logged.
    if (!st) log::Printf("dht put channel-handle {}: {}", handle, st.error().Text());
  };
  // Captures of a coroutine lambda live in the closure object, not in the coroutine frame, so the
  // closure itself is handed over instead of being called here.
  SpawnLogged(s.Conn().get_executor(), "dht put channel-handle", std::move(task));
}

// Checks run from cheap to costly: payload size, decoding, the record's own proofs, then the
// channel's creator. The record is stored and published only after all of them pass, and the ack
// comes last.
asio::awaitable<void> RegisterChannelHandle(Session& s, std::string_view payload) {
  // Measured on the raw payload before any decoding. 4096 bytes are accepted and 4097 are refused,
  // with an empty handle in the error because none has been read yet.
  if (payload.size() > kMaxRegisterPayload) {
    co_await ReplyHandleError(s, "", "too_large");
    co_return;
  }
  auto req = protocol::DecodePayload<RegisterChannelHandleWire>(payload);
  if (!req) {
    co_await ReplyHandleError(s, "", "bad_format");
    co_return;
  }
  ChannelHandleRecord rec = std::move(req->record);
  // Runs on the record as the client sent it, before the addresses are replaced. A record with no
  // addresses is therefore refused even on a node that would fill in its own.
  const Status verified = rec.Verify();
  if (!verified) {
    co_await ReplyHandleError(s, rec.handle, HandleErrReason(verified.error()));
    co_return;
  }
  channels::Store* channels = s.Config().channels;
  if (channels == nullptr) {
    co_await ReplyHandleError(s, rec.handle, "internal");
    co_return;
  }
  // Only the channel's creator may name it.
  auto read_state = [channels, &rec] { return channels->Get(rec.channel_id); };
  auto state = co_await s.Offload(std::move(read_state));
  // A failed read, an unknown channel and a different creator all get the same "not_owner". The
  // comparison uses the key in the record, which Verify has already tied to the signature, not the
  // session's key.
  if (!state || !*state || OwnerOf((*state)->snapshot_json).created_by_pub_key != rec.creator_pub_key) {
    co_await ReplyHandleError(s, rec.handle, "not_owner");
    co_return;
  }
  HandleDirectory* directory = s.Config().directory;
  // The addresses are not covered by the signature, so swapping in this node's own leaves the
  // record valid for whoever verifies it later. Without a directory the client's addresses stay.
  if (directory != nullptr) rec.hn_multiaddrs = directory->PeerAddrs();
  // The handle store is optional. Without one the record is still published, if there is a
  // directory, and acknowledged.
  if (handles::ChannelHandleStore* store = s.Config().handles) {
    auto put = [store, &rec] { return store->Put(rec); };
    Status stored = co_await s.Offload(std::move(put));
    if (!stored) {
      log::Printf("register_channel_handle: handle={}: {}", rec.handle, stored.error().Text());
      // A handle held here by another creator is theirs.
      const std::string_view reason = stored.error().Is(handles::kErrHandleTaken)  ? "not_owner"
                                      : stored.error().Is(kv::kErrStorageFull) ? "storage_full"
                                                                               : "internal";
      co_await ReplyHandleError(s, rec.handle, reason);
      co_return;
    }
  }
  // Comes after the local store has accepted the record, so a handle refused as taken does not
  // reach the DHT from here.
  if (directory != nullptr) PublishInBackground(s, *directory, rec);
  log::Printf("register_channel_handle: handle={} ch={}", rec.handle, Short(rec.channel_id));
  std::string ack = protocol::EncodeFrame("register_channel_handle_ack", RegisterChannelHandleAckWire{rec.handle});
  co_await s.Reply(std::move(ack));
}

// This node's own record of the handle, else the DHT's when it is valid.
// A text outside the handle pattern can name no record, so it costs no
// network lookup.
asio::awaitable<std::optional<ChannelHandleRecord>> LookupChannelHandleRecord(Session& s, std::string handle,
                                                                              Deadline deadline) {
  // Stays empty on every failure below, so callers cannot tell a DHT error from a handle that does
  // not exist.
  std::optional<ChannelHandleRecord> found;
  if (!handles::IsValidHandle(handle)) co_return found;
  if (handles::ChannelHandleStore* store = s.Config().handles) {
    auto get = [store, &handle] { return store->Get(handle); };
    auto stored = co_await s.Offload(std::move(get));
    // A failed local read is treated like a missing record and falls through to the DHT.
    if (stored && *stored) {
      found = std::move(**stored);
      co_return found;
    }
  }
  HandleDirectory* directory = s.Config().directory;
  if (directory == nullptr) co_return found;
  std::string key = DhtKey(handle);
  Result<Bytes> value = co_await directory->Get(std::move(key), deadline);
  if (!value) co_return found;
  auto rec = json::Decode<ChannelHandleRecord>(AsText(*value));
  // The DHT checks keys against records, but this node's own cache is
  // served unchecked; a record for another handle is no answer.
  if (rec && rec->handle == handle && rec->Verify()) found = std::move(*rec);
  co_return found;
}

// An unknown handle is a normal answer with found set to false, unlike in subscribe_by_handle,
// where it is a handle_error. Here handle_error is kept for payloads that do not decode.
asio::awaitable<void> LookupChannelHandle(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<LookupChannelHandleWire>(payload);
  if (!req) {
    co_await ReplyHandleError(s, "", "bad_format");
    co_return;
  }
  const Deadline deadline = std::chrono::steady_clock::now() + kDirectoryLimit;
  // Copied because the lookup takes its argument by value, while the reply still needs
  // req->handle.
  std::string handle = req->handle;
  std::optional<ChannelHandleRecord> rec = co_await LookupChannelHandleRecord(s, std::move(handle), deadline);
  LookupChannelHandleResultWire result;
  result.handle = req->handle;
  result.found = rec.has_value();
  result.record = std::move(rec);
  std::string frame = protocol::EncodeFrame("lookup_channel_handle_result", result);
  co_await s.Reply(std::move(frame));
}

// Fetches the record's channel from its home node and stores it. The
// addresses are not signed, so whoever published them may be anyone: what
// comes back must be the channel the record names, created by the key that
// signed the record, and passes the channel store's own checks.
asio::awaitable<Status> CatchUpByHandle(Session& s, const ChannelHandleRecord& rec, Deadline deadline) {
  ChannelGossip* gossip = s.Config().gossip;
  if (gossip == nullptr) co_return Error::Msg("no gossip layer");
  std::vector<std::string> addrs = rec.hn_multiaddrs;
  Result<std::string> peer = co_await gossip->ConnectAndPickPeer(std::move(addrs), deadline);
  if (!peer) co_return peer.error().Wrap("connect");
  std::string from = *peer;
  std::string ch = rec.channel_id;
  Result<CatchupResponse> resp = co_await gossip->Catchup(std::move(from), std::move(ch), 0, kCatchupPosts, deadline);
  if (!resp) co_return resp.error().Wrap("catchup");
  // Both the state and its signature are needed, as the channel store must check one against the
  // other.
  if (resp->state_json.empty() || resp->state_sig_b64.empty()) co_return Error::Msg("peer has no state");
  const SnapshotOwner owner = OwnerOf(resp->state_json);
  // Both fields have to match. For a record naming "farch", a snapshot of "elsewhere" by the right
  // creator fails on the id, and a "farch" snapshot created by another key fails on the creator.
  if (owner.channel_id != rec.channel_id || owner.created_by_pub_key != rec.creator_pub_key) {
    co_return Error::Msg("peer answered with another channel");
  }
  channels::Store* channels = s.Config().channels;
  posts::Store* posts = s.Config().posts;
  // Posts are written only once the state has been accepted. Trouble with a post does not change
  // the returned status, so a catch-up counts as done when the state is stored. The references
  // stay valid because the work is awaited in this frame.
  auto store = [channels, posts, &resp, &rec] {
    Status st = StoreCatchupState(channels, *resp);
    if (st) StoreCatchupPosts(posts, *resp, rec.channel_id, "subscribe_by_handle: post Put failed for");
    return st;
  };
  Status stored = co_await s.Offload(std::move(store));
  co_return stored;
}

// Resolves the handle, makes sure the channel exists here, records the subscription, then joins
// the gossip topic. The subscription comes after the catch-up, so a failed catch-up leaves no
// subscriber behind.
asio::awaitable<void> SubscribeByHandle(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<SubscribeByHandleWire>(payload);
  if (!req) {
    co_await ReplyHandleError(s, "", "bad_format");
    co_return;
  }
  const Deadline deadline = std::chrono::steady_clock::now() + kSubscribeLimit;
  std::string handle = req->handle;
  std::optional<ChannelHandleRecord> rec = co_await LookupChannelHandleRecord(s, std::move(handle), deadline);
  if (!rec) {
    co_await ReplyHandleError(s, req->handle, "not_found");
    co_return;
  }
  // Remains false when there is no channel store, the read fails or the channel is absent; each of
  // these leads to a catch-up.
  bool known = false;
  if (channels::Store* channels = s.Config().channels) {
    auto read_state = [channels, &rec] { return channels->Get(rec->channel_id); };
    auto state = co_await s.Offload(std::move(read_state));
    known = state && state->has_value();
  }
  if (!known) {
    Status caught = co_await CatchUpByHandle(s, *rec, deadline);
    if (!caught) {
      log::Printf("subscribe_by_handle: catch-up ch={}: {}", Short(rec->channel_id), caught.error().Text());
      co_await ReplyHandleError(s, req->handle, "catchup_failed");
      co_return;
    }
  }
  channelsubs::Store* subs = s.Config().subs;
  if (subs == nullptr) {
    co_await ReplyHandleError(s, req->handle, "subscribe_failed");
    co_return;
  }
  auto subscribe = [subs, &rec, key = s.Key()] { return subs->Subscribe(rec->channel_id, key); };
  Status subscribed = co_await s.Offload(std::move(subscribe));
  if (!subscribed) {
    log::Printf("subscribe_by_handle: ch={}: {}", Short(rec->channel_id), subscribed.error().Text());
    co_await ReplyHandleError(s, req->handle, "subscribe_failed");
    co_return;
  }
  if (ChannelGossip* gossip = s.Config().gossip) {
    std::string ch = rec->channel_id;
    // The subscription is already recorded at this point, so a failed join is logged and the
    // client still gets its ack.
    Status joined = co_await gossip->Join(std::move(ch));
    if (!joined) {
      log::Printf("subscribe_by_handle: gossip Join ch={}: {}", Short(rec->channel_id), joined.error().Text());
    }
  }
  auto count = [subs, &rec] { return subs->CountChannel(rec->channel_id); };
  Result<uint64_t> total = co_await s.Offload(std::move(count));
  // A failed count is reported as 0 rather than as an error, because the subscription itself
  // succeeded.
  const int64_t n = total ? static_cast<int64_t>(*total) : 0;
  log::Printf("subscribe_by_handle: ch={} sub={} total={}", Short(rec->channel_id), Short(s.Key()), n);
  std::string ack = protocol::EncodeFrame("channel_subscribe_ack", ChannelSubscribeAckWire{rec->channel_id, n});
  co_await s.Reply(std::move(ack));
}

constexpr DispatchRow kRows[] = {
    {"register_channel_handle", &RegisterChannelHandle},
    {"lookup_channel_handle", &LookupChannelHandle},
    {"subscribe_by_handle", &SubscribeByHandle},
};

}  // namespace

std::span<const DispatchRow> HandleOperations() { return kRows; }

}  // namespace kestrune::wsapi
