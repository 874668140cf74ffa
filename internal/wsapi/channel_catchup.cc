#include "internal/wsapi/channel_catchup.h"

#include "internal/channels/store.h"
#include "internal/posts/store.h"
#include "internal/wsapi/handler.h"
#include "lib/log/log.h"

namespace kestrune::wsapi {

Status StoreCatchupState(channels::Store* channels, const CatchupResponse& resp) {
  if (channels == nullptr || resp.state_json.empty() || resp.state_sig_b64.empty()) return Ok();
  auto snap = channels->Put(resp.state_json, resp.state_sig_b64);
  if (!snap) return snap.error();
  return Ok();
}

void StoreCatchupPosts(posts::Store* posts, const CatchupResponse& resp, std::string_view channel_id,
                       std::string_view post_log) {
  if (posts == nullptr) return;
  for (const std::string& post : resp.posts) {
    if (auto st = posts->Put(post); !st) log::Printf("{} ch={}: {}", post_log, Short(channel_id), st.error().Text());
  }
}

}  // namespace kestrune::wsapi
