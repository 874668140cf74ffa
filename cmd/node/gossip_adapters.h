#pragma once

// What connects the gossip host to the channel stores: received documents
// go through the same stores and checks as client publications, catch-up
// requests are answered from the stores, and the client gateway reaches the
// gossip host through its own narrow interface.

#include <boost/asio/thread_pool.hpp>

#include "internal/channels/store.h"
#include "internal/channelsubs/store.h"
#include "internal/comments/store.h"
#include "internal/gossip/host.h"
#include "internal/posts/store.h"
#include "internal/router/router.h"
#include "internal/wsapi/channel_gossip.h"
#include "lib/base/clock.h"

namespace kestrune::node {

struct ChannelStores {
  channels::Store* channels = nullptr;
  posts::Store* posts = nullptr;
  comments::Store* comments = nullptr;
  channelsubs::Store* subs = nullptr;
};

// Applies documents received on a channel's topics. A document that names
// another channel than its topic's is dropped without a word: a peer may not
// use one channel's topic to feed another. Store work runs on `blocking`.
class GossipHandlerAdapter final : public gossip::TopicHandler {
 public:
  GossipHandlerAdapter(ChannelStores stores, router::Router* router, boost::asio::thread_pool& blocking,
                       const Clock& clock)
      : stores_(stores), router_(router), blocking_(blocking), clock_(clock) {}

  p2p::Task<void> OnState(std::string channel_id, std::string snapshot_json, std::string sig_b64) override;
  p2p::Task<void> OnPost(std::string channel_id, std::string post_json) override;
  p2p::Task<void> OnComment(std::string channel_id, std::string comment_json) override;

 private:
  ChannelStores stores_;
  router::Router* router_;
  boost::asio::thread_pool& blocking_;
  const Clock& clock_;
};

// Answers catch-up requests from the stores; a storage error reads as
// "nothing here".
class GossipCatchupSource final : public gossip::CatchupSource {
 public:
  GossipCatchupSource(ChannelStores stores, boost::asio::thread_pool& blocking)
      : stores_(stores), blocking_(blocking) {}

  p2p::Task<std::optional<State>> GetState(std::string channel_id) override;
  p2p::Task<std::vector<std::string>> ListPostsLast(std::string channel_id, int64_t limit) override;
  p2p::Task<Page> ListPostsSince(std::string channel_id, int64_t since_ms, int64_t limit) override;

 private:
  ChannelStores stores_;
  boost::asio::thread_pool& blocking_;
};

// The gateway's view of the gossip host.
class GatewayGossip final : public wsapi::ChannelGossip {
 public:
  explicit GatewayGossip(gossip::Host& host) : host_(host) {}

  p2p::Task<Status> Join(std::string channel_id) override;
  p2p::Task<Status> PublishState(std::string channel_id, std::string snapshot_json, std::string sig_b64,
                                 Deadline deadline) override;
  p2p::Task<Status> PublishPost(std::string channel_id, std::string post_json, Deadline deadline) override;
  p2p::Task<Status> PublishComment(std::string channel_id, std::string comment_json, Deadline deadline) override;
  p2p::Task<Result<std::string>> PickCatchupPeer(std::string channel_id, Deadline deadline) override;
  p2p::Task<Result<std::string>> ConnectAndPickPeer(std::vector<std::string> multiaddrs, Deadline deadline) override;
  p2p::Task<Result<wsapi::CatchupResponse>> Catchup(std::string peer, std::string channel_id, int64_t since_ms,
                                                    int64_t limit, Deadline deadline) override;

 private:
  gossip::Host& host_;
};

}  // namespace kestrune::node
