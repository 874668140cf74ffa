#pragma once

// What the channel operations (state, posts, comments, subscriptions) share:
// the channel_error reply, the reason words of store errors, page limits and
// the background gossip publication.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/wsapi/channel_gossip.h"
#include "internal/wsapi/handler.h"
#include "internal/wsapi/spawn.h"
#include "lib/base/error.h"
#include "lib/log/log.h"

namespace kestrune::wsapi {

asio::awaitable<void> ReplyChannelError(Session& s, std::string_view channel_id, std::string_view reason);

// The text of the first of `known` that `e` is, else "internal".
std::string_view ReasonOf(const Error& e, std::initializer_list<const ErrorId*> known);

// A requested page size within 1..200, else 50.
int64_t PageLimit(int64_t requested);

// Passes an accepted document on to the other nodes without holding up the
// session: `publish` (gossip, deadline) -> awaitable<Status> runs in a task
// of its own with 5 seconds to finish; a failure is logged as
// "gossip <what> ch=<first 8 bytes of the id>: <error>". Nothing happens
// without a gossip layer.
template <class F>
void PublishInBackground(Session& s, std::string_view what, std::string channel_id, F publish) {
  ChannelGossip* gossip = s.Config().gossip;
  if (gossip == nullptr) return;
  auto task = [gossip, what, channel_id = std::move(channel_id),
               publish = std::move(publish)]() mutable -> asio::awaitable<void> {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    Status st = co_await publish(*gossip, deadline);
    if (!st) log::Printf("gossip {} ch={}: {}", what, Short(channel_id), st.error().Text());
  };
  SpawnLogged(s.Conn().get_executor(), "gossip publish", std::move(task));
}

}  // namespace kestrune::wsapi
