// Group state: group_state_publish, group_state_fetch.
#include <string>

#include "internal/groups/store.h"
#include "internal/protocol/frame.h"
#include "internal/wsapi/channel_records.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/handler.h"
#include "internal/wsapi/handler_channels.h"
#include "lib/kv/kv.h"
#include "lib/log/log.h"

namespace kestrune::wsapi {
namespace {

// Holds just the id found inside a snapshot, so the publish handler can compare it with the id in
// the surrounding request before the store is asked.
struct GroupIdOnly {
  std::string group_id;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("group_id", &GroupIdOnly::group_id));
};

asio::awaitable<void> ReplyGroupError(Session& s, std::string_view group_id, std::string_view reason) {
  std::string frame = protocol::EncodeFrame("group_error", GroupErrorWire{std::string(group_id), std::string(reason)});
  co_await s.Reply(std::move(frame));
}

// Each path sends one reply, either the ack or a group_error.
asio::awaitable<void> GroupStatePublish(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<GroupStatePublishWire>(payload);
  if (!req) {
    // Nothing was decoded, so there is no group id to echo and the error carries an empty one.
    co_await ReplyGroupError(s, "", "bad_json");
    co_return;
  }
  // A snapshot that does not decode, or has an empty group_id, passes here and is left to Put. A
  // request for "g1" whose snapshot names "g2" is refused, as the replies below are labelled with
  // the request's id.
  if (auto own = json::Decode<GroupIdOnly>(req->snapshot_json);
      own && !own->group_id.empty() && own->group_id != req->group_id) {
    co_await ReplyGroupError(s, req->group_id, "bad_json");
    co_return;
  }
  groups::Store* store = s.Config().groups;
  if (store == nullptr) {
    co_await ReplyGroupError(s, req->group_id, "internal");
    co_return;
  }
  // The lambda borrows req from this coroutine's frame, so the work must be awaited before the
  // function returns.
  auto work = [store, &req] { return store->Put(req->snapshot_json, req->sig_b64, groups::kMaxMembers); };
  Result<groups::Snapshot> snap = co_await s.Offload(std::move(work));
  if (!snap) {
    const std::string_view reason =
        ReasonOf(snap.error(), {&groups::kErrBadJson, &groups::kErrBadSig, &groups::kErrStaleVersion,
                                &groups::kErrNotAdmin, &groups::kErrBadV0Creator, &groups::kErrTooManyMembers,
                                &kv::kErrStorageFull});
    // The client sees just the word "internal", so the full error text is kept in the log.
    if (reason == "internal") log::Printf("group_state_publish: gid={}: {}", Short(req->group_id), snap.error().Text());
    co_await ReplyGroupError(s, req->group_id, reason);
    co_return;
  }
  log::Printf("group_state_publish: gid={} v={} from={}", Short(snap->group_id), snap->version, Short(s.Key()));
  // Id and version come from the snapshot Put returned, not from the request.
  std::string ack =
      protocol::EncodeFrame("group_state_publish_ack", GroupStatePublishAckWire{snap->group_id, snap->version});
  co_await s.Reply(std::move(ack));
}

asio::awaitable<void> GroupStateFetch(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<GroupStateFetchWire>(payload);
  if (!req) {
    co_await ReplyGroupError(s, "", "bad_json");
    co_return;
  }
  groups::Store* store = s.Config().groups;
  if (store == nullptr) {
    co_await ReplyGroupError(s, req->group_id, "internal");
    co_return;
  }
  auto work = [store, &req] { return store->Get(req->group_id); };
  auto state = co_await s.Offload(std::move(work));
  // The result has two layers: an outer error means the read failed, while an empty optional
  // inside a good result means the group has no stored state and becomes not_found below.
  if (!state) {
    log::Printf("group_state_fetch: gid={}: {}", Short(req->group_id), state.error().Text());
    co_await ReplyGroupError(s, req->group_id, "internal");
    co_return;
  }
  if (!*state) {
    co_await ReplyGroupError(s, req->group_id, "not_found");
    co_return;
  }
  // The stored strings are moved out because state is not used again; the id is the one the client
  // asked for.
  std::string frame = protocol::EncodeFrame(
      "group_state_snapshot",
      GroupStateSnapshotWire{req->group_id, std::move((*state)->snapshot_json), std::move((*state)->sig_b64)});
  co_await s.Reply(std::move(frame));
}

constexpr DispatchRow kRows[] = {
    {"group_state_fetch", &GroupStateFetch},
    {"group_state_publish", &GroupStatePublish},
};

}  // namespace

std::span<const DispatchRow> GroupOperations() { return kRows; }

}  // namespace kestrune::wsapi
