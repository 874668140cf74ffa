/*
 * Builds the strings that nodes must agree on byte for byte, topic names and provider keys, and
 * reads the channel id out of a document.
 */
#include "internal/gossip/records.h"

namespace kestrune::gossip {

// Channel "ch" with kPosts gives "/kestrune/channel/ch/posts".
std::string TopicName(std::string_view channel_id, TopicKind kind) {
  std::string name(kTopicPrefix);
  name += channel_id;
  switch (kind) {
    case TopicKind::kState:
      name += "/state";
      break;
    case TopicKind::kPosts:
      name += "/posts";
      break;
    case TopicKind::kComments:
      name += "/comments";
      break;
  }
  return name;
}

p2p::Cid ChannelProviderCid(std::string_view channel_id) {
  std::string key(kProviderPrefix);
  key += channel_id;
  // An identity multihash carries the key's own bytes, not a digest, so the CID grows with the
  // channel id.
  return p2p::Cid::RawIdentity(std::string_view(key));
}

namespace {
struct ChannelIdOnly {
  std::string channel_id;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("channel_id", &ChannelIdOnly::channel_id));
};
}  // namespace

std::optional<std::string> DocumentChannelId(std::string_view document_json) {
  auto doc = json::Decode<ChannelIdOnly>(document_json);
  if (!doc) return std::nullopt;
  return std::move(doc->channel_id);
}

}  // namespace kestrune::gossip
