// Channel posts: channel_post_publish (with the subscriber notifications),
// channel_posts_fetch.
#include <string>
#include <vector>

#include "internal/channelsubs/store.h"
#include "internal/posts/store.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "internal/router/router.h"
#include "internal/wsapi/channel_records.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/handler_channels.h"
#include "lib/kv/kv.h"

namespace kestrune::wsapi {
namespace {

// Larger post documents are refused before the store sees them.
constexpr size_t kMaxPostBytes = 65536;

// Maps a store error to the short reason sent to the client. ChannelPostPublish compares the
// result with "internal" to decide whether the full error text goes to the log.
std::string_view PostErrReason(const Error& e) {
  return ReasonOf(e, {&posts::kErrBadJson, &posts::kErrBadSig, &posts::kErrStaleVersion, &posts::kErrNotAdmin,
                      &posts::kErrNotAuthorOrAdmin, &posts::kErrImmutable, &posts::kErrUnknownChannel,
                      &kv::kErrStorageFull});
}

// One notification envelope per subscriber of the post's channel on this
// node, the publishing session's own key skipped, each through the router's
// tagged route (live, the subscriber's home node, or the mailbox). Runs on
// the session, so its next frame waits until every subscriber was routed; no
// store transaction is held while routing.
asio::awaitable<void> FanOutPostNotify(Session& s, const posts::Post& post) {
  // Notifying is optional: by the time this runs the post is stored and acknowledged, so a node
  // without a subscriber store or router just skips it.
  channelsubs::Store* subs = s.Config().subs;
  router::Router* router = s.Config().router;
  if (subs == nullptr || router == nullptr) co_return;
  // `post` is captured by reference, which holds because the caller's frame keeps it alive and
  // this coroutine waits for the offloaded call before going on.
  auto list = [subs, &post] { return subs->List(post.channel_id); };
  Result<std::vector<std::string>> subscribers = co_await s.Offload(std::move(list));
  if (!subscribers) {
    log::Printf("fanOutPostNotify: list subs ch={} err={}", Short(post.channel_id), subscribers.error().Text());
    co_return;
  }
  // The body is the same for all recipients, so it is built once, and one timestamp serves the
  // whole batch.
  const std::string body = posts::NotifyBody(post);
  const Clock& clock = s.Config().clock ? *s.Config().clock : SystemClock::Instance();
  const int64_t now = clock.UnixSeconds();
  for (std::string& to : *subscribers) {
    // This test has to come before `to` is moved into the envelope below; after the move the
    // string no longer holds the key, which is why the log line reads env.to.
    if (to == s.Key()) continue;
    protocol::Envelope env = posts::NotifyEnvelope(body, s.Key(), std::move(to), now);
    Status routed = co_await router->RouteTagged(env, false);
    // A failed route is logged and the loop goes on, so one subscriber that can't be reached
    // doesn't cost the others their notification.
    if (!routed) log::Printf("fanOutPostNotify: route to {} err={}", Short(env.to), routed.error().Text());
  }
}

// Stores a post, acknowledges it, then spreads it: first gossip in the background, then
// notifications to local subscribers. Each refusal returns before the acknowledgement, so a client
// gets either one error or one ack.
asio::awaitable<void> ChannelPostPublish(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<ChannelPostPublishWire>(payload);
  if (!req) {
    // Nothing was decoded, so there is no channel id to echo and the error carries an empty one.
    co_await ReplyChannelError(s, "", "bad_json");
    co_return;
  }
  // Counts the bytes of the JSON text: 65536 passes, 65537 is refused.
  if (req->post_json.size() > kMaxPostBytes) {
    co_await ReplyChannelError(s, req->channel_id, "too_large");
    co_return;
  }
  posts::Store* store = s.Config().posts;
  if (store == nullptr) {
    co_await ReplyChannelError(s, req->channel_id, "internal");
    co_return;
  }
  // The lambda borrows `req`, which stays in this coroutine's frame while the offloaded call runs.
  // The text must stay whole until then; it is moved out only for gossip.
  auto work = [store, &req] { return store->Put(req->post_json); };
  Result<posts::Post> post = co_await s.Offload(std::move(work));
  if (!post) {
    const std::string_view reason = PostErrReason(post.error());
    // Expected refusals reach only the client; the log is kept for errors that have no reason of
    // their own.
    if (reason == "internal") log::Printf("channel_post_publish: ch={}: {}", Short(req->channel_id), post.error().Text());
    co_await ReplyChannelError(s, req->channel_id, reason);
    co_return;
  }
  // From here on the ids come from the post the store returned; the request's channel_id is used
  // only in error replies.
  log::Printf("channel_post_publish: ch={} post={} v={} from={}", Short(post->channel_id), Short(post->post_id),
              post->version, Short(s.Key()));
  std::string ack = protocol::EncodeFrame("channel_post_publish_ack",
                                          ChannelPostPublishAckWire{post->channel_id, post->post_id, post->version});
  // Sent before gossip and fan-out, so the publisher's answer doesn't wait for either.
  co_await s.Reply(std::move(ack));
  // The channel id is copied because `post` is still needed for the fan-out, while the JSON text
  // is moved since nothing reads it again. The lambda is mutable because it moves its captures
  // onward, so it can do its work only once.
  PublishInBackground(s, "PublishPost", post->channel_id,
                      [ch = post->channel_id, text = std::move(req->post_json)](
                          ChannelGossip& g, ChannelGossip::Deadline deadline) mutable {
                        return g.PublishPost(std::move(ch), std::move(text), deadline);
                      });
  co_await FanOutPostNotify(s, *post);
}

// Returns one page of a channel's posts. The store call runs through Offload, and a store error is
// logged in full but reaches the client only as "internal".
asio::awaitable<void> ChannelPostsFetch(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<ChannelPostsFetchWire>(payload);
  if (!req) {
    co_await ReplyChannelError(s, "", "bad_json");
    co_return;
  }
  posts::Store* store = s.Config().posts;
  if (store == nullptr) {
    co_await ReplyChannelError(s, req->channel_id, "internal");
    co_return;
  }
  const int64_t limit = PageLimit(req->limit);
  auto work = [store, &req, limit]() -> Result<posts::Store::Page> {
    // A since_ms of 0 means no starting point and selects the newest posts through ListLast; a
    // value such as 5000 goes to List, which also supplies the next starting point.
    if (req->since_ms != 0) return store->List(req->channel_id, req->since_ms, limit);
    auto last = store->ListLast(req->channel_id, limit);
    if (!last) return last.error();
    // ListLast yields only posts, so the page is built here with next_since_ms set to 0.
    return posts::Store::Page{std::move(*last), 0};
  };
  Result<posts::Store::Page> page = co_await s.Offload(std::move(work));
  if (!page) {
    log::Printf("channel_posts_fetch: ch={}: {}", Short(req->channel_id), page.error().Text());
    co_await ReplyChannelError(s, req->channel_id, "internal");
    co_return;
  }
  std::string frame = protocol::EncodeFrame(
      "channel_posts_page", ChannelPostsPageWire{req->channel_id, std::move(page->posts), page->next_since_ms});
  co_await s.Reply(std::move(frame));
}

constexpr DispatchRow kRows[] = {
    {"channel_post_publish", &ChannelPostPublish},
    {"channel_posts_fetch", &ChannelPostsFetch},
};

}  // namespace

// The span refers to an array with static storage, so it stays valid for the life of the program.
std::span<const DispatchRow> PostOperations() { return kRows; }

}  // namespace kestrune::wsapi
