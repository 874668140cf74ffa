#pragma once

// What channel gossip puts on the wire: topic names, the three topic
// messages, the catch-up request and response, and a channel's provider key.
// Pure: no I/O.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json/codec.h"
#include "lib/p2p/cid.h"

namespace kestrune::gossip {

inline constexpr std::string_view kCatchupProtocol = "/kestrune/channels-catchup/1.0.0";
// The channel id goes in verbatim.
inline constexpr std::string_view kTopicPrefix = "/kestrune/channel/";
inline constexpr std::string_view kProviderPrefix = "/kestrune/channels/";

// Catch-up bounds: a request, a response, a stream's life, and the posts
// served when a request asks for none or too many.
inline constexpr size_t kMaxCatchupRequest = 4096;
inline constexpr size_t kMaxCatchupResponse = 2097152;
inline constexpr auto kCatchupStreamLimit = std::chrono::seconds(15);
inline constexpr int64_t kMaxCatchupLimit = 200;
inline constexpr int64_t kDefaultCatchupLimit = 50;

enum class TopicKind { kState, kPosts, kComments };
std::string TopicName(std::string_view channel_id, TopicKind kind);

// The DHT key under which the nodes carrying a channel announce themselves:
// CIDv1, raw codec, identity multihash of "/kestrune/channels/<channel id>".
p2p::Cid ChannelProviderCid(std::string_view channel_id);

struct StateMsg {
  std::string snapshot_json;
  std::string sig_b64;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("snapshot_json", &StateMsg::snapshot_json),
                                                      json::Field("sig_b64", &StateMsg::sig_b64));
};

struct PostMsg {
  std::string post_json;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("post_json", &PostMsg::post_json));
};

struct CommentMsg {
  std::string comment_json;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("comment_json", &CommentMsg::comment_json));
};

struct CatchupRequest {
  std::string channel_id;
  int64_t since_ms = 0;  // 0: the newest posts
  int64_t limit = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("channel_id", &CatchupRequest::channel_id),
                      json::Field("since_ms", &CatchupRequest::since_ms), json::Field("limit", &CatchupRequest::limit));
};

// The channel's state when the peer has it, and posts oldest first.
struct CatchupResponse {
  std::string state_json;
  std::string state_sig_b64;
  std::vector<std::string> posts;
  int64_t next_since_ms = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("state_json", &CatchupResponse::state_json, json::kOmitEmpty),
                      json::Field("state_sig_b64", &CatchupResponse::state_sig_b64, json::kOmitEmpty),
                      json::Field("posts", &CatchupResponse::posts),
                      json::Field("next_since_ms", &CatchupResponse::next_since_ms, json::kOmitEmpty));
};

// The `channel_id` a channel document names, when it can be read.
std::optional<std::string> DocumentChannelId(std::string_view document_json);

}  // namespace kestrune::gossip
