#pragma once

// Payloads of the channel and group operations. Every member is always
// written unless marked otherwise.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/codec.h"

namespace kestrune::wsapi {

using json::Field;
using json::kOmitEmpty;

// ---- channel state ----

struct ChannelStatePublishWire {
  std::string channel_id;
  std::string snapshot_json;
  std::string sig_b64;
  static constexpr auto kJsonFields = std::make_tuple(Field("channel_id", &ChannelStatePublishWire::channel_id),
                                                      Field("snapshot_json", &ChannelStatePublishWire::snapshot_json),
                                                      Field("sig_b64", &ChannelStatePublishWire::sig_b64));
};

struct ChannelStateFetchWire {
  std::string channel_id;
  static constexpr auto kJsonFields = std::make_tuple(Field("channel_id", &ChannelStateFetchWire::channel_id));
};

struct ChannelStatePublishAckWire {
  std::string channel_id;
  int64_t version = 0;
  static constexpr auto kJsonFields = std::make_tuple(Field("channel_id", &ChannelStatePublishAckWire::channel_id),
                                                      Field("version", &ChannelStatePublishAckWire::version));
};

struct ChannelStateSnapshotWire {
  std::string channel_id;
  std::string snapshot_json;
  std::string sig_b64;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("channel_id", &ChannelStateSnapshotWire::channel_id),
                      Field("snapshot_json", &ChannelStateSnapshotWire::snapshot_json),
                      Field("sig_b64", &ChannelStateSnapshotWire::sig_b64));
};

// The error reply of every channel operation.
struct ChannelErrorWire {
  std::string channel_id;
  std::string reason;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("channel_id", &ChannelErrorWire::channel_id), Field("reason", &ChannelErrorWire::reason));
};

// ---- posts ----

struct ChannelPostPublishWire {
  std::string channel_id;
  std::string post_json;
  static constexpr auto kJsonFields = std::make_tuple(Field("channel_id", &ChannelPostPublishWire::channel_id),
                                                      Field("post_json", &ChannelPostPublishWire::post_json));
};

struct ChannelPostPublishAckWire {
  std::string channel_id;
  std::string post_id;
  int64_t version = 0;
  static constexpr auto kJsonFields = std::make_tuple(Field("channel_id", &ChannelPostPublishAckWire::channel_id),
                                                      Field("post_id", &ChannelPostPublishAckWire::post_id),
                                                      Field("version", &ChannelPostPublishAckWire::version));
};

struct ChannelPostsFetchWire {
  std::string channel_id;
  int64_t since_ms = 0;
  int64_t limit = 0;
  static constexpr auto kJsonFields = std::make_tuple(Field("channel_id", &ChannelPostsFetchWire::channel_id),
                                                      Field("since_ms", &ChannelPostsFetchWire::since_ms, kOmitEmpty),
                                                      Field("limit", &ChannelPostsFetchWire::limit, kOmitEmpty));
};

struct ChannelPostsPageWire {
  std::string channel_id;
  std::vector<std::string> posts;
  int64_t next_since_ms = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("channel_id", &ChannelPostsPageWire::channel_id), Field("posts", &ChannelPostsPageWire::posts),
                      Field("next_since_ms", &ChannelPostsPageWire::next_since_ms, kOmitEmpty));
};

// ---- comments ----

struct ChannelCommentPublishWire {
  std::string channel_id;
  std::string comment_json;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("channel_id", &ChannelCommentPublishWire::channel_id),
                      Field("comment_json", &ChannelCommentPublishWire::comment_json));
};

struct ChannelCommentPublishAckWire {
  std::string channel_id;
  std::string comment_id;
  int64_t version = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("channel_id", &ChannelCommentPublishAckWire::channel_id),
                      Field("comment_id", &ChannelCommentPublishAckWire::comment_id),
                      Field("version", &ChannelCommentPublishAckWire::version));
};

struct ChannelCommentsFetchWire {
  std::string channel_id;
  std::string parent_post_id;
  int64_t since_ms = 0;
  int64_t limit = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("channel_id", &ChannelCommentsFetchWire::channel_id),
                      Field("parent_post_id", &ChannelCommentsFetchWire::parent_post_id),
                      Field("since_ms", &ChannelCommentsFetchWire::since_ms, kOmitEmpty),
                      Field("limit", &ChannelCommentsFetchWire::limit, kOmitEmpty));
};

struct ChannelCommentsPageWire {
  std::string channel_id;
  std::string parent_post_id;
  std::vector<std::string> comments;
  int64_t next_since_ms = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("channel_id", &ChannelCommentsPageWire::channel_id),
                      Field("parent_post_id", &ChannelCommentsPageWire::parent_post_id),
                      Field("comments", &ChannelCommentsPageWire::comments),
                      Field("next_since_ms", &ChannelCommentsPageWire::next_since_ms, kOmitEmpty));
};

// ---- subscriptions ----

struct ChannelSubscribeWire {
  std::string channel_id;
  static constexpr auto kJsonFields = std::make_tuple(Field("channel_id", &ChannelSubscribeWire::channel_id));
};

struct ChannelSubscribeAckWire {
  std::string channel_id;
  int64_t subscriber_count = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("channel_id", &ChannelSubscribeAckWire::channel_id),
                      Field("subscriber_count", &ChannelSubscribeAckWire::subscriber_count));
};

// channel_unsubscribe and its ack carry the same one member.
using ChannelUnsubscribeWire = ChannelSubscribeWire;
using ChannelUnsubscribeAckWire = ChannelSubscribeWire;

// ---- groups ----

struct GroupStatePublishWire {
  std::string group_id;
  std::string snapshot_json;
  std::string sig_b64;
  static constexpr auto kJsonFields = std::make_tuple(Field("group_id", &GroupStatePublishWire::group_id),
                                                      Field("snapshot_json", &GroupStatePublishWire::snapshot_json),
                                                      Field("sig_b64", &GroupStatePublishWire::sig_b64));
};

struct GroupStatePublishAckWire {
  std::string group_id;
  int64_t version = 0;
  static constexpr auto kJsonFields = std::make_tuple(Field("group_id", &GroupStatePublishAckWire::group_id),
                                                      Field("version", &GroupStatePublishAckWire::version));
};

struct GroupStateFetchWire {
  std::string group_id;
  static constexpr auto kJsonFields = std::make_tuple(Field("group_id", &GroupStateFetchWire::group_id));
};

struct GroupStateSnapshotWire {
  std::string group_id;
  std::string snapshot_json;
  std::string sig_b64;
  static constexpr auto kJsonFields = std::make_tuple(Field("group_id", &GroupStateSnapshotWire::group_id),
                                                      Field("snapshot_json", &GroupStateSnapshotWire::snapshot_json),
                                                      Field("sig_b64", &GroupStateSnapshotWire::sig_b64));
};

struct GroupErrorWire {
  std::string group_id;
  std::string reason;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("group_id", &GroupErrorWire::group_id), Field("reason", &GroupErrorWire::reason));
};

}  // namespace kestrune::wsapi
