// Channel state: channel_state_publish, channel_state_fetch; and what the
// channel operations share.
#include "internal/wsapi/handler_channels.h"

#include <string>

#include "internal/channels/store.h"
#include "internal/protocol/frame.h"
#include "internal/wsapi/channel_records.h"
#include "internal/wsapi/dispatch.h"
#include "lib/kv/kv.h"

namespace kestrune::wsapi {

asio::awaitable<void> ReplyChannelError(Session& s, std::string_view channel_id, std::string_view reason) {
  std::string frame =
      protocol::EncodeFrame("channel_error", ChannelErrorWire{std::string(channel_id), std::string(reason)});
  co_await s.Reply(std::move(frame));
}

std::string_view ReasonOf(const Error& e, std::initializer_list<const ErrorId*> known) {
  for (const ErrorId* id : known) {
    if (e.Is(*id)) return id->text;
  }
  return "internal";
}

int64_t PageLimit(int64_t requested) { return requested >= 1 && requested <= 200 ? requested : 50; }

namespace {

// Only the document's own id, read leniently: a text that does not read
// leaves it empty.
struct ChannelIdOnly {
  std::string channel_id;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("channel_id", &ChannelIdOnly::channel_id));
};

std::string_view ChannelErrReason(const Error& e) {
  return ReasonOf(e, {&channels::kErrBadJson, &channels::kErrBadSig, &channels::kErrStaleVersion,
                      &channels::kErrNotAdmin, &channels::kErrBadV0Creator, &kv::kErrStorageFull});
}

asio::awaitable<void> ChannelStatePublish(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<ChannelStatePublishWire>(payload);
  if (!req) {
    co_await ReplyChannelError(s, "", "bad_json");
    co_return;
  }
  if (auto own = json::Decode<ChannelIdOnly>(req->snapshot_json);
      own && !own->channel_id.empty() && own->channel_id != req->channel_id) {
    co_await ReplyChannelError(s, req->channel_id, "bad_json");
    co_return;
  }
  channels::Store* store = s.Config().channels;
  if (store == nullptr) {
    co_await ReplyChannelError(s, req->channel_id, "internal");
    co_return;
  }
  auto work = [store, &req] { return store->Put(req->snapshot_json, req->sig_b64); };
  Result<channels::Snapshot> snap = co_await s.Offload(std::move(work));
  if (!snap) {
    co_await ReplyChannelError(s, req->channel_id, ChannelErrReason(snap.error()));
    co_return;
  }
  log::Printf("channel_state_publish: ch={} v={} from={}", Short(snap->channel_id), snap->version, Short(s.Key()));
  std::string ack =
      protocol::EncodeFrame("channel_state_publish_ack", ChannelStatePublishAckWire{snap->channel_id, snap->version});
  co_await s.Reply(std::move(ack));
  PublishInBackground(s, "PublishState", snap->channel_id,
                      [ch = snap->channel_id, text = std::move(req->snapshot_json), sig = std::move(req->sig_b64)](
                          ChannelGossip& g, ChannelGossip::Deadline deadline) mutable {
                        return g.PublishState(std::move(ch), std::move(text), std::move(sig), deadline);
                      });
}

asio::awaitable<void> ChannelStateFetch(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<ChannelStateFetchWire>(payload);
  if (!req) {
    co_await ReplyChannelError(s, "", "bad_json");
    co_return;
  }
  channels::Store* store = s.Config().channels;
  if (store == nullptr) {
    co_await ReplyChannelError(s, req->channel_id, "internal");
    co_return;
  }
  auto work = [store, &req] { return store->Get(req->channel_id); };
  auto state = co_await s.Offload(std::move(work));
  if (!state) {
    log::Printf("channel_state_fetch: ch={}: {}", Short(req->channel_id), state.error().Text());
    co_await ReplyChannelError(s, req->channel_id, "internal");
    co_return;
  }
  if (!*state) {
    co_await ReplyChannelError(s, req->channel_id, "not_found");
    co_return;
  }
  std::string frame = protocol::EncodeFrame(
      "channel_state_snapshot",
      ChannelStateSnapshotWire{req->channel_id, std::move((*state)->snapshot_json), std::move((*state)->sig_b64)});
  co_await s.Reply(std::move(frame));
}

constexpr DispatchRow kRows[] = {
    {"channel_state_fetch", &ChannelStateFetch},
    {"channel_state_publish", &ChannelStatePublish},
};

}  // namespace

std::span<const DispatchRow> ChannelOperations() { return kRows; }

}  // namespace kestrune::wsapi
