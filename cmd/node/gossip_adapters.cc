#include "cmd/node/gossip_adapters.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/log/log.h"

namespace kestrune::node {

namespace {

namespace asio = boost::asio;

// Runs `fn` on the blocking pool and resumes with its result.
template <class F>
auto Offload(asio::thread_pool& pool, F fn) -> p2p::Task<decltype(fn())> {
  using R = decltype(fn());
  auto task = [fn = std::move(fn)]() mutable -> p2p::Task<R> { co_return fn(); };
  R result = co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
  co_return result;
}

// True when the document names a channel other than its topic's.
bool ForeignDocument(std::string_view channel_id, std::string_view document_json) {
  auto named = gossip::DocumentChannelId(document_json);
  return named && *named != channel_id;
}

}  // namespace

p2p::Task<void> GossipHandlerAdapter::OnState(std::string channel_id, std::string snapshot_json, std::string sig_b64) {
  if (ForeignDocument(channel_id, snapshot_json) || stores_.channels == nullptr) co_return;
  auto work = [store = stores_.channels, &snapshot_json, &sig_b64]() -> Status {
    auto snap = store->Put(snapshot_json, sig_b64);
    if (!snap) return snap.error();
    return Ok();
  };
  Status st = co_await Offload(blocking_, std::move(work));
  if (!st) log::Printf("gossip OnState ch={} drop: {}", channel_id, st.error().Text());
}

p2p::Task<void> GossipHandlerAdapter::OnPost(std::string channel_id, std::string post_json) {
  if (ForeignDocument(channel_id, post_json) || stores_.posts == nullptr) co_return;
  auto work = [store = stores_.posts, &post_json] { return store->Put(post_json); };
  Result<posts::Post> post = co_await Offload(blocking_, std::move(work));
  if (!post) {
    log::Printf("gossip OnPost ch={} drop: {}", channel_id, post.error().Text());
    co_return;
  }
  if (stores_.subs == nullptr || router_ == nullptr) co_return;
  auto list = [subs = stores_.subs, &channel_id] { return subs->List(channel_id); };
  Result<std::vector<std::string>> subscribers = co_await Offload(blocking_, std::move(list));
  if (!subscribers) co_return;
  const std::string body = posts::NotifyBody(*post);
  const int64_t now = clock_.UnixSeconds();
  for (std::string& to : *subscribers) {
    // From the author: the notification speaks for the post, not for the
    // node that relayed it.
    protocol::Envelope env = posts::NotifyEnvelope(body, post->author_pub_key, std::move(to), now);
    Status routed = co_await router_->RouteTagged(env, false);
    if (!routed) log::Printf("gossip OnPost fanout to={}: {}", env.to, routed.error().Text());
  }
}

p2p::Task<void> GossipHandlerAdapter::OnComment(std::string channel_id, std::string comment_json) {
  if (ForeignDocument(channel_id, comment_json) || stores_.comments == nullptr) co_return;
  auto work = [store = stores_.comments, &comment_json]() -> Status {
    auto comment = store->Put(comment_json);
    if (!comment) return comment.error();
    return Ok();
  };
  Status st = co_await Offload(blocking_, std::move(work));
  if (!st) log::Printf("gossip OnComment ch={} drop: {}", channel_id, st.error().Text());
}

p2p::Task<std::optional<gossip::CatchupSource::State>> GossipCatchupSource::GetState(std::string channel_id) {
  auto work = [store = stores_.channels, &channel_id]() -> std::optional<State> {
    if (store == nullptr) return std::nullopt;
    auto got = store->Get(channel_id);
    if (!got || !*got) return std::nullopt;
    return State{std::move((*got)->snapshot_json), std::move((*got)->sig_b64)};
  };
  std::optional<State> state = co_await Offload(blocking_, std::move(work));
  co_return state;
}

p2p::Task<std::vector<std::string>> GossipCatchupSource::ListPostsLast(std::string channel_id, int64_t limit) {
  auto work = [store = stores_.posts, &channel_id, limit]() -> std::vector<std::string> {
    if (store == nullptr) return {};
    auto posts = store->ListLast(channel_id, limit);
    if (!posts) return {};
    return std::move(*posts);
  };
  std::vector<std::string> posts = co_await Offload(blocking_, std::move(work));
  co_return posts;
}

p2p::Task<gossip::CatchupSource::Page> GossipCatchupSource::ListPostsSince(std::string channel_id, int64_t since_ms,
                                                                           int64_t limit) {
  auto work = [store = stores_.posts, &channel_id, since_ms, limit]() -> Page {
    if (store == nullptr) return {};
    auto page = store->List(channel_id, since_ms, limit);
    if (!page) return {};
    return Page{std::move(page->posts), page->next_since_ms};
  };
  Page page = co_await Offload(blocking_, std::move(work));
  co_return page;
}

p2p::Task<Status> GatewayGossip::Join(std::string channel_id) {
  Status st = co_await host_.Join(std::move(channel_id));
  co_return st;
}

p2p::Task<Status> GatewayGossip::PublishState(std::string channel_id, std::string snapshot_json, std::string sig_b64,
                                              Deadline) {
  Status st = co_await host_.PublishState(std::move(channel_id), std::move(snapshot_json), std::move(sig_b64));
  co_return st;
}

p2p::Task<Status> GatewayGossip::PublishPost(std::string channel_id, std::string post_json, Deadline) {
  Status st = co_await host_.PublishPost(std::move(channel_id), std::move(post_json));
  co_return st;
}

p2p::Task<Status> GatewayGossip::PublishComment(std::string channel_id, std::string comment_json, Deadline) {
  Status st = co_await host_.PublishComment(std::move(channel_id), std::move(comment_json));
  co_return st;
}

p2p::Task<Result<std::string>> GatewayGossip::PickCatchupPeer(std::string channel_id, Deadline deadline) {
  Result<p2p::PeerId> peer = co_await host_.PickCatchupPeer(std::move(channel_id), deadline);
  if (!peer) co_return peer.error();
  co_return peer->ToString();
}

p2p::Task<Result<std::string>> GatewayGossip::ConnectAndPickPeer(std::vector<std::string> multiaddrs,
                                                                 Deadline deadline) {
  Result<p2p::PeerId> peer = co_await host_.ConnectAndPickPeer(std::move(multiaddrs), deadline);
  if (!peer) co_return peer.error();
  co_return peer->ToString();
}

p2p::Task<Result<wsapi::CatchupResponse>> GatewayGossip::Catchup(std::string peer, std::string channel_id,
                                                                 int64_t since_ms, int64_t limit, Deadline deadline) {
  auto id = p2p::PeerId::Parse(peer);
  if (!id) co_return id.error().Wrap("catchup peer");
  Result<gossip::CatchupResponse> resp =
      co_await host_.Catchup(std::move(*id), std::move(channel_id), since_ms, limit, deadline);
  if (!resp) co_return resp.error();
  wsapi::CatchupResponse out{std::move(resp->state_json), std::move(resp->state_sig_b64), std::move(resp->posts),
                             resp->next_since_ms};
  co_return out;
}

}  // namespace kestrune::node
