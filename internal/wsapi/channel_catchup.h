#pragma once

// Storing what a catch-up from another node brought, shared by the
// operations that subscribe to a channel this node has never seen. Both
// wait for the disk, so call them through Session::Offload.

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

// Stores the answer's state through the channel store's usual checks, when
// it has one and there is a channel store; the store's refusal is returned.
Status StoreCatchupState(channels::Store* channels, const CatchupResponse& resp);

// Stores each post of the answer in order, when there is a post store; a
// refused post is logged "<post_log> ch=<first 8 bytes of the id>: <error>"
// and the rest go on.
void StoreCatchupPosts(posts::Store* posts, const CatchupResponse& resp, std::string_view channel_id,
                       std::string_view post_log);

}  // namespace kestrune::wsapi
