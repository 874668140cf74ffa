#pragma once

// What the channel operations ask of the node's gossip layer: carrying a
// channel (joining its topics), passing accepted documents on, and fetching
// a channel's state and newest posts from a node that carries it. A node
// without a gossip layer has none (null in ServerConfig): publications then
// stay local and a subscription to an unknown channel skips the catch-up.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"

namespace kestrune::wsapi {

// A catch-up answer: the channel's state if the peer has it, and posts
// oldest first.
struct CatchupResponse {
  std::string state_json;
  std::string state_sig_b64;
  std::vector<std::string> posts;
  int64_t next_since_ms = 0;
};

class ChannelGossip {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~ChannelGossip() = default;

  // Joins the channel's topics; joining a joined channel does nothing. Not
  // limited by the caller's time: a join, once begun, completes.
  virtual boost::asio::awaitable<Status> Join(std::string channel_id) = 0;
  virtual boost::asio::awaitable<Status> PublishState(std::string channel_id, std::string snapshot_json,
                                                      std::string sig_b64, Deadline deadline) = 0;
  virtual boost::asio::awaitable<Status> PublishPost(std::string channel_id, std::string post_json,
                                                     Deadline deadline) = 0;
  virtual boost::asio::awaitable<Status> PublishComment(std::string channel_id, std::string comment_json,
                                                        Deadline deadline) = 0;
  // A peer that carries the channel, as its peer ID text.
  virtual boost::asio::awaitable<Result<std::string>> PickCatchupPeer(std::string channel_id, Deadline deadline) = 0;
  // Connects to the first reachable of `multiaddrs` (each ending in its
  // peer ID) and returns that peer's ID text.
  virtual boost::asio::awaitable<Result<std::string>> ConnectAndPickPeer(std::vector<std::string> multiaddrs,
                                                                         Deadline deadline) = 0;
  // since_ms 0 asks for the newest `limit` posts.
  virtual boost::asio::awaitable<Result<CatchupResponse>> Catchup(std::string peer, std::string channel_id,
                                                                  int64_t since_ms, int64_t limit,
                                                                  Deadline deadline) = 0;
};

}  // namespace kestrune::wsapi
