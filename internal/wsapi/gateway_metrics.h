#pragma once

// The client gateway's counters: handshakes, and frames by type in and out.
// Process-wide, lock-free (lib/metrics); read by the node's /metrics.

#include <array>
#include <cstddef>
#include <string_view>

#include "lib/metrics/metrics.h"

namespace kestrune::wsapi {

// Every frame type the gateway reads or writes, sorted (a binary search
// names a frame's slot), then "other" for anything else: a type a client
// made up must not grow the label set.
inline constexpr std::string_view kFrameTypes[] = {
    "ack", "auth", "auth_challenge", "backup_ack", "backup_blob", "backup_error", "backup_fetch", "backup_upload",
    "cancel_invite", "channel_comment_publish", "channel_comment_publish_ack", "channel_comments_fetch",
    "channel_comments_page", "channel_error", "channel_post_publish", "channel_post_publish_ack",
    "channel_posts_fetch", "channel_posts_page", "channel_state_fetch", "channel_state_publish",
    "channel_state_publish_ack", "channel_state_snapshot", "channel_subscribe", "channel_subscribe_ack",
    "channel_unsubscribe", "channel_unsubscribe_ack", "claim_invite", "deliver_message", "envelope_ack", "error",
    "fetch_prekeys", "get_turn_credentials", "group_error", "group_state_fetch", "group_state_publish",
    "group_state_publish_ack", "group_state_snapshot", "handle_error", "invite_cancelled", "invite_claimed",
    "invite_published", "lookup_by_pubkey", "lookup_by_pubkey_result", "lookup_channel_handle",
    "lookup_channel_handle_result", "lookup_result", "lookup_user", "media_blob", "media_error", "media_fetch",
    "media_upload", "media_upload_ack", "pairing_begin", "pairing_cancel", "pairing_deliver", "pairing_join",
    "pairing_peer_joined", "pairing_relay", "prekey_bundle", "publish_invite", "publish_prekeys",
    "publish_revocation", "register_channel_handle", "register_channel_handle_ack", "register_push_token",
    "register_user", "revocation_ack", "send_ack", "send_message", "sfu_answer", "sfu_candidate", "sfu_error",
    "sfu_join", "sfu_leave", "sfu_participant_joined", "sfu_participant_left", "subscribe_by_handle",
    "turn_credentials_result", "unpublish_revocation", "unregister_push_token", "unrevocation_ack", "other",
};
inline constexpr size_t kFrameTypeCount = std::size(kFrameTypes);
inline constexpr size_t kOtherFrameType = kFrameTypeCount - 1;

// The slot of a frame type; kOtherFrameType when it is not in the table.
size_t FrameTypeIndex(std::string_view type);
// The slot of an encoded frame, read from its leading {"type":"…" (how
// protocol::EncodeFrame writes every frame); kOtherFrameType otherwise.
size_t EncodedFrameTypeIndex(std::string_view frame);

// Why a handshake failed: no valid answer to the challenge (wrong
// signature, malformed, or another frame), no answer at all (the client
// went away or the time ran out), or a banned key.
enum class HandshakeFailure : size_t { kBadAnswer, kNoAnswer, kBanned, kCount };
inline constexpr std::string_view kHandshakeFailureNames[] = {"bad_answer", "no_answer", "banned"};

struct GatewayMetrics {
  metrics::Counter handshakes_ok;
  metrics::CounterArray<static_cast<size_t>(HandshakeFailure::kCount)> handshakes_failed;
  metrics::CounterArray<kFrameTypeCount> frames_in;
  // Frames queued for a client (what reaches the socket, unless the
  // connection ends first).
  metrics::CounterArray<kFrameTypeCount> frames_out;
  // Acknowledgements that removed a stored envelope or matched one
  // delivered live.
  metrics::Counter envelopes_acked;
  // Media blob bytes sent to clients.
  metrics::Counter media_served_bytes;

  void HandshakeFailed(HandshakeFailure why) noexcept { handshakes_failed.Inc(static_cast<size_t>(why)); }
};

GatewayMetrics& Gateway();

}  // namespace kestrune::wsapi
