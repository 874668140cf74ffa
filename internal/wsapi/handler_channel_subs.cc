// Channel subscriptions: channel_subscribe (with the catch-up from another
// node for a channel this node has never seen), channel_unsubscribe.
#include <chrono>
#include <string>

#include "internal/channels/store.h"
#include "internal/channelsubs/store.h"
#include "internal/posts/store.h"
#include "internal/protocol/frame.h"
#include "internal/wsapi/channel_catchup.h"
#include "internal/wsapi/channel_records.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/handler_channels.h"
#include "lib/kv/kv.h"

namespace kestrune::wsapi {
namespace {

using namespace std::chrono_literals;

// Fetches the channel's state and newest posts from a node that carries it
// and stores them through the usual checks, all within 30 seconds. Failures
// are only logged; caught-up posts notify nobody.
asio::awaitable<void> RunChannelCatchup(Session& s, ChannelGossip& gossip, const std::string& channel_id) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string ch = channel_id;
  Result<std::string> peer = co_await gossip.PickCatchupPeer(std::move(ch), deadline);
  if (!peer) {
    log::Printf("gossip catchup pick peer ch={}: {}", Short(channel_id), peer.error().Text());
    co_return;
  }
  std::string from = *peer;
  ch = channel_id;
  Result<CatchupResponse> resp = co_await gossip.Catchup(std::move(from), std::move(ch), 0, 50, deadline);
  if (!resp) {
    log::Printf("gossip catchup ch={} peer={}: {}", Short(channel_id), *peer, resp.error().Text());
    co_return;
  }
  channels::Store* channels = s.Config().channels;
  posts::Store* posts = s.Config().posts;
  // A refused state (a newer one may have arrived meanwhile) leaves the
  // posts to their own checks: a channel still without state takes none.
  auto store = [&] {
    Status st = StoreCatchupState(channels, *resp);
    if (!st) log::Printf("gossip catchup state Put ch={}: {}", Short(channel_id), st.error().Text());
    StoreCatchupPosts(posts, *resp, channel_id, "gossip catchup post Put");
    return 0;
  };
  co_await s.Offload(std::move(store));
}

asio::awaitable<void> ChannelSubscribe(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<ChannelSubscribeWire>(payload);
  if (!req) {
    co_await ReplyChannelError(s, "", "bad_json");
    co_return;
  }
  channels::Store* channels = s.Config().channels;
  channelsubs::Store* subs = s.Config().subs;
  if (channels == nullptr || subs == nullptr) {
    co_await ReplyChannelError(s, req->channel_id, "internal");
    co_return;
  }
  auto read_state = [channels, &req] { return channels->Get(req->channel_id); };
  auto state = co_await s.Offload(read_state);
  if (!state) {
    co_await ReplyChannelError(s, req->channel_id, "internal");
    co_return;
  }
  ChannelGossip* gossip = s.Config().gossip;
  if (!*state && gossip != nullptr) {
    co_await RunChannelCatchup(s, *gossip, req->channel_id);
    state = co_await s.Offload(read_state);
    if (!state) {
      co_await ReplyChannelError(s, req->channel_id, "internal");
      co_return;
    }
  }
  if (!*state) {
    co_await ReplyChannelError(s, req->channel_id, "not_found");
    co_return;
  }
  auto subscribe = [subs, &req, key = s.Key()] { return subs->Subscribe(req->channel_id, key); };
  Status subscribed = co_await s.Offload(std::move(subscribe));
  if (!subscribed) {
    log::Printf("channel_subscribe: ch={}: {}", Short(req->channel_id), subscribed.error().Text());
    const std::string_view reason = subscribed.error().Is(kv::kErrStorageFull) ? "storage_full" : "internal";
    co_await ReplyChannelError(s, req->channel_id, reason);
    co_return;
  }
  if (gossip != nullptr) {
    std::string ch = req->channel_id;
    Status joined = co_await gossip->Join(std::move(ch));
    if (!joined) log::Printf("gossip Join ch={}: {}", Short(req->channel_id), joined.error().Text());
  }
  auto count = [subs, &req] { return subs->CountChannel(req->channel_id); };
  Result<uint64_t> total = co_await s.Offload(std::move(count));
  const int64_t n = total ? static_cast<int64_t>(*total) : 0;
  log::Printf("channel_subscribe: ch={} sub={} total={}", Short(req->channel_id), Short(s.Key()), n);
  std::string ack = protocol::EncodeFrame("channel_subscribe_ack", ChannelSubscribeAckWire{req->channel_id, n});
  co_await s.Reply(std::move(ack));
}

asio::awaitable<void> ChannelUnsubscribe(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<ChannelUnsubscribeWire>(payload);
  if (!req) {
    co_await ReplyChannelError(s, "", "bad_json");
    co_return;
  }
  if (channelsubs::Store* subs = s.Config().subs) {
    auto work = [subs, &req, key = s.Key()] { return subs->Unsubscribe(req->channel_id, key); };
    Status st = co_await s.Offload(std::move(work));
    (void)st;  // the reply is the same either way
  }
  std::string ack = protocol::EncodeFrame("channel_unsubscribe_ack", ChannelUnsubscribeAckWire{req->channel_id});
  co_await s.Reply(std::move(ack));
}

constexpr DispatchRow kRows[] = {
    {"channel_subscribe", &ChannelSubscribe},
    {"channel_unsubscribe", &ChannelUnsubscribe},
};

}  // namespace

std::span<const DispatchRow> SubscriptionOperations() { return kRows; }

}  // namespace kestrune::wsapi
