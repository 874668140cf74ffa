#pragma once

// Storing what a catch-up from another node brought, shared by the
// operations that subscribe to a channel this node has never seen.

#include <string_view>

#include "internal/wsapi/channel_gossip.h"
#include "lib/base/error.h"

namespace kestrune::channels {
class Store;
}
namespace kestrune::posts {
class Store;
}

namespace kestrune::wsapi {

// Stores `resp` through the stores' usual checks; it waits for the disk, so
// call it through Session::Offload. The state goes first, when the answer
// has one and there is a channel store: a refused state is returned at once
// and the posts are not tried (a channel without state takes none). Then
// each post in order, when there is a post store; a refused post is logged
// "<post_log> ch=<first 8 bytes of the id>: <error>" and the rest go on.
Status StoreCatchup(channels::Store* channels, posts::Store* posts, const CatchupResponse& resp,
                    std::string_view channel_id, std::string_view post_log);

}  // namespace kestrune::wsapi
