/*
 * Carries channels over gossip topics and finds peers to catch up from. Join opens and subscribes
 * a channel's three topics, starts one receive task for each and announces the channel in the DHT;
 * the tasks decode messages and pass them to the handler. Publishing joins the channel first, then
 * sends on the topic of its kind. The map of joined channels, the closed flag and the catch-up
 * source are shared under mu_, which is not held across a co_await. Close undoes it all in a fixed
 * order.
 */
#include "internal/gossip/host.h"

#include <algorithm>
#include <condition_variable>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/dht/bootstrap.h"
#include <fmt/format.h>

#include "lib/base/periodic.h"
#include "lib/log/log.h"

namespace kestrune::gossip {

namespace {

// Each provider announcement and each provider search is limited to this.
constexpr auto kDhtLimit = std::chrono::seconds(5);
constexpr size_t kMaxProviders = 8;
constexpr auto kReannounceInterval = std::chrono::hours(3);

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Time left until the deadline, zero once it has passed, so no caller hands on a negative limit.
p2p::Duration Until(Deadline deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  return std::max<p2p::Duration>(left, p2p::Duration::zero());
}

const char* KindName(TopicKind kind) {
  switch (kind) {
    case TopicKind::kState:
      return "state";
    case TopicKind::kPosts:
      return "posts";
    case TopicKind::kComments:
      return "comments";
  }
  return "";
}

}  // namespace

// The three topics of a joined channel, in TopicKind order, and their
// subscriptions (cancelling one stops its receive task).
struct Host::ChannelTopics {
  std::array<std::shared_ptr<pubsub::Topic>, 3> topics;
  std::array<std::shared_ptr<pubsub::Subscription>, 3> subs;
  // False for the placeholder that Join keeps in the map while it opens the topics.
  bool Ready() const { return topics[0] != nullptr; }
};

// Receive tasks still running; Close waits for them, so none outlives the
// handler.
struct Host::Tasks {
  // Guards `running`. Each receive task shares ownership of this struct, so the mutex outlives the
  // last task's unlock even if the Host goes away right after its wait.
  std::mutex mu;
  std::condition_variable idle;
  size_t running = 0;
};

// `dht` may be null: announcing and the provider search are then skipped. The stream handler and
// the periodic job hold a plain pointer to the new object, which is why Close has to remove the
// one and stop the other.
Result<std::unique_ptr<Host>> Host::New(p2p::Host& host, kad::Dht* dht, TopicHandler& handler, pubsub::Config config) {
  auto router = pubsub::Router::Create(host, std::move(config));
  if (!router) return router.error().Wrap("new gossipsub");
  std::unique_ptr<Host> h(new Host(host, dht, handler, std::move(*router)));
  Host* self = h.get();
  host.SetStreamHandler(std::string(kCatchupProtocol),
                        [self](p2p::Stream s) { return self->ServeCatchup(std::move(s)); });
  // Announcements are renewed for every carried channel at once.
  h->reannounce_ = std::make_unique<PeriodicJob>(SystemClock::Instance(), kReannounceInterval, [self] {
    for (auto& ch : self->JoinedChannels()) self->Announce(std::move(ch));
  });
  return h;
}

Host::Host(p2p::Host& host, kad::Dht* dht, TopicHandler& handler, std::unique_ptr<pubsub::Router> router)
    : host_(host), dht_(dht), handler_(handler), router_(std::move(router)), tasks_(std::make_shared<Tasks>()) {}

// An earlier explicit Close makes this one return at once.
Host::~Host() { Close(); }

void Host::SetCatchupSource(CatchupSource* source) {
  std::lock_guard lock(mu_);
  source_ = source;
}

Task<Status> Host::Bootstrap(std::vector<p2p::Multiaddr> addrs) {
  Status st = co_await dht::Bootstrap(host_, std::move(addrs));
  co_return st;
}

// Returns a copy of the IDs, so the caller can announce them without holding mu_.
std::vector<std::string> Host::JoinedChannels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, topics] : joined_) {
    if (topics->Ready()) out.push_back(id);
  }
  return out;
}

// The placeholder entered under the lock reserves the channel, so two calls cannot open its topics
// twice. The real entry is filled privately and put in the map whole, so others see no topics or
// all three. A second call during that time returns Ok before the topics exist.
Task<Status> Host::Join(std::string channel_id) {
  auto entry = std::make_shared<ChannelTopics>();
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error(pubsub::kErrRouterClosed);
    if (joined_.count(channel_id)) co_return Ok();
    joined_.emplace(channel_id, std::make_shared<ChannelTopics>());
  }
  // Without this a failed join would leave its placeholder behind, and later calls would return Ok
  // without trying again.
  auto forget = [this, &channel_id] {
    std::lock_guard lock(mu_);
    joined_.erase(channel_id);
  };
  auto close_topics = [&entry] {
    for (auto& t : entry->topics) {
      if (t) (void)t->Close();
    }
  };

  static constexpr const char* kJoinErrors[] = {"join state topic", "join posts topic", "join comments topic"};
  // The index doubles as the TopicKind and as the position in the error texts, so the three must
  // keep the same order.
  for (int i = 0; i < 3; ++i) {
    auto topic = router_->Join(TopicName(channel_id, static_cast<TopicKind>(i)));
    if (!topic) {
      close_topics();
      forget();
      co_return topic.error().Wrap(kJoinErrors[i]);
    }
    entry->topics[i] = std::move(*topic);
  }
  static constexpr const char* kSubscribeErrors[] = {"subscribe state", "subscribe posts", "subscribe comments"};
  for (int i = 0; i < 3; ++i) {
    auto sub = entry->topics[i]->Subscribe();
    if (!sub) {
      // Tasks of earlier topics already run: if "posts" fails, cancelling the "state" subscription
      // ends its task.
      for (auto& s : entry->subs) {
        if (s) s->Cancel();
      }
      close_topics();
      forget();
      co_return sub.error().Wrap(kSubscribeErrors[i]);
    }
    entry->subs[i] = *sub;
    StartReceiving(channel_id, static_cast<TopicKind>(i), std::move(*sub));
  }
  {
    std::lock_guard lock(mu_);
    joined_[channel_id] = entry;
  }
  Announce(channel_id);
  co_return Ok();
}

// Runs one task that reads the subscription until it ends. A message is handled to completion
// before the next is read, so those of one topic reach the handler in order.
void Host::StartReceiving(std::string channel_id, TopicKind kind, std::shared_ptr<pubsub::Subscription> sub) {
  {
    std::lock_guard lock(tasks_->mu);
    // Counted before the task is spawned; otherwise Close could see zero while a task is still
    // about to start.
    ++tasks_->running;
  }
  auto run = [this, tasks = tasks_, channel_id = std::move(channel_id), kind, sub = std::move(sub)]() -> Task<void> {
    // A destructor does the counting down, so every way out of the coroutine, an exception
    // included, is covered.
    struct Done {
      std::shared_ptr<Tasks> tasks;
      ~Done() {
        std::lock_guard lock(tasks->mu);
        if (--tasks->running == 0) tasks->idle.notify_all();
      }
    } done{tasks};
    const p2p::PeerId self = host_.ID();
    for (;;) {
      auto msg = co_await sub->Next();
      // No message means the subscription is over, for instance cancelled by Close.
      if (!msg) break;
      // The router hands us our own publications too.
      if (msg->from == self) continue;
      const std::string_view data(reinterpret_cast<const char*>(msg->data.data()), msg->data.size());
      switch (kind) {
        case TopicKind::kState: {
          auto m = json::Decode<StateMsg>(data);
          // A message that does not decode is dropped and the loop goes on; `continue` here
          // belongs to the outer loop, while `break` only leaves the switch.
          if (!m) continue;
          co_await handler_.OnState(channel_id, std::move(m->snapshot_json), std::move(m->sig_b64));
          break;
        }
        case TopicKind::kPosts: {
          auto m = json::Decode<PostMsg>(data);
          if (!m) continue;
          co_await handler_.OnPost(channel_id, std::move(m->post_json));
          break;
        }
        case TopicKind::kComments: {
          auto m = json::Decode<CommentMsg>(data);
          if (!m) continue;
          co_await handler_.OnComment(channel_id, std::move(m->comment_json));
          break;
        }
      }
    }
    sub->Cancel();
  };
  host_.Spawn(std::move(run));
}

// Provides the channel's key in the background, so Join does not wait for the DHT. The task
// captures the DHT and the key but not this object, and Close does not wait for it.
void Host::Announce(std::string channel_id) {
  if (dht_ == nullptr) return;
  host_.Spawn([dht = dht_, cid = ChannelProviderCid(channel_id)]() -> Task<void> {
    // Captures are const in a lambda that is not mutable, so a copy is needed to move from.
    p2p::Cid key = cid;
    (void)co_await dht->Provide(std::move(key), kDhtLimit);  // retried at the next renewal
  });
}

// Joins first, so publishing to a channel also subscribes to it.
Task<Status> Host::Publish(std::string channel_id, TopicKind kind, Bytes data) {
  Status joined = co_await Join(channel_id);
  if (!joined) co_return joined;
  std::shared_ptr<pubsub::Topic> topic;
  {
    // The shared pointer is copied out so that the lock is gone before the co_await and the topic
    // stays alive during it.
    std::lock_guard lock(mu_);
    auto it = joined_.find(channel_id);
    if (it != joined_.end()) topic = it->second->topics[static_cast<int>(kind)];
  }
  // Reached when another call is still joining the channel, or when Close emptied the map in
  // between.
  if (!topic) co_return Error::Msg(fmt::format("{} topic missing after Join", KindName(kind)));
  Status st = co_await topic->Publish(std::move(data));
  co_return st;
}

Task<Status> Host::PublishState(std::string channel_id, std::string snapshot_json, std::string sig_b64) {
  StateMsg msg{std::move(snapshot_json), std::move(sig_b64)};
  Bytes data = ToBytes(json::Encode(msg));
  Status st = co_await Publish(std::move(channel_id), TopicKind::kState, std::move(data));
  co_return st;
}

Task<Status> Host::PublishPost(std::string channel_id, std::string post_json) {
  PostMsg msg{std::move(post_json)};
  Bytes data = ToBytes(json::Encode(msg));
  Status st = co_await Publish(std::move(channel_id), TopicKind::kPosts, std::move(data));
  co_return st;
}

Task<Status> Host::PublishComment(std::string channel_id, std::string comment_json) {
  CommentMsg msg{std::move(comment_json)};
  Bytes data = ToBytes(json::Encode(msg));
  Status st = co_await Publish(std::move(channel_id), TopicKind::kComments, std::move(data));
  co_return st;
}

// Prefers a random peer already on the posts topic, which spreads requests over the mesh, and
// searches the DHT for providers only when there is none.
Task<Result<p2p::PeerId>> Host::PickCatchupPeer(std::string channel_id, Deadline deadline) {
  std::shared_ptr<pubsub::Topic> posts;
  {
    std::lock_guard lock(mu_);
    auto it = joined_.find(channel_id);
    if (it != joined_.end()) posts = it->second->topics[static_cast<int>(TopicKind::kPosts)];
  }
  const p2p::PeerId& self = host_.ID();
  if (posts) {
    std::vector<p2p::PeerId> peers = posts->ListPeers();
    std::erase(peers, self);
    if (!peers.empty()) {
      // One generator per thread needs no lock. The bounds are inclusive, so 3 peers give 0 to 2;
      // the check for an empty list keeps size() - 1 from wrapping around.
      thread_local std::mt19937_64 rng{std::random_device{}()};
      std::uniform_int_distribution<size_t> pick(0, peers.size() - 1);
      p2p::PeerId chosen = peers[pick(rng)];
      co_return chosen;
    }
  }
  if (dht_ != nullptr) {
    // With 2 seconds left the search gets 2, with a minute left it gets 5.
    const p2p::Duration limit = std::min<p2p::Duration>(kDhtLimit, Until(deadline));
    p2p::Cid key = ChannelProviderCid(channel_id);
    std::vector<p2p::AddrInfo> found = co_await dht_->FindProviders(std::move(key), kMaxProviders, limit);
    for (auto& info : found) {
      // This node announces the channels it joins, so the search may well return itself.
      if (!info.id.Raw().empty() && info.id != self) {
        // What the search learned of its addresses lets the catch-up dial it.
        if (!info.addrs.empty()) host_.Peerstore().AddAddrs(info.id, info.addrs, std::chrono::seconds(600));
        p2p::PeerId chosen = info.id;
        co_return chosen;
      }
    }
  }
  co_return Error(kErrNoCatchupPeer);
}

// Tries the addresses in the given order and returns the first peer that connects. Each attempt
// may use all the time still left, not a share of it. Texts that do not parse or name no peer are
// skipped, and the causes of failed attempts are not reported.
Task<Result<p2p::PeerId>> Host::ConnectAndPickPeer(std::vector<std::string> multiaddrs, Deadline deadline) {
  if (multiaddrs.empty()) co_return Error(kErrNoMultiaddrs);
  for (const auto& text : multiaddrs) {
    auto addr = p2p::Multiaddr::Parse(text);
    if (!addr) continue;
    auto info = p2p::AddrInfo::FromP2pAddr(*addr);
    if (!info) continue;
    // Kept aside because the next step moves `info` away.
    p2p::PeerId id = info->id;
    Status st = co_await host_.Connect(std::move(*info), Until(deadline));
    if (st) co_return id;
  }
  co_return Error(kErrNoReachablePeer);
}

// Must not be called from a TopicHandler callback: the wait below would include the task that runs
// it.
void Host::Close() {
  std::map<std::string, std::shared_ptr<ChannelTopics>, std::less<>> joined;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set under the same lock Join checks, so a Join that starts later is refused; the swap leaves
    // the map empty for other callers.
    closed_ = true;
    joined.swap(joined_);
  }
  if (reannounce_) reannounce_->Stop();
  host_.RemoveStreamHandler(std::string(kCatchupProtocol));
  // All subscriptions are cancelled before the wait, so the tasks wind down side by side.
  for (auto& [id, entry] : joined) {
    for (auto& s : entry->subs) {
      if (s) s->Cancel();
    }
  }
  {
    std::unique_lock lock(tasks_->mu);
    // mu_ is free here, so a handler call still in progress can use methods that take it.
    tasks_->idle.wait(lock, [&] { return tasks_->running == 0; });
  }
  // Topics close only after the last receive task is gone, and the router after its topics.
  for (auto& [id, entry] : joined) {
    for (auto& t : entry->topics) {
      if (t) (void)t->Close();
    }
  }
  router_->Close();
}

}  // namespace kestrune::gossip
