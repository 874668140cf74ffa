#pragma once

// The client request vocabulary: a table from frame type to the operation
// that serves it. Each feature contributes its rows from its own
// handler_<feature>.cc; a frame type without a row is dropped silently.

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kestrune::wsapi {

class Session;

// Serves one request. `payload` is the frame's raw payload text (empty when
// the frame had none); it stays valid until the operation completes. An
// operation whose dependency is absent answers as its feature documents
// (often by dropping the frame).
using Operation = boost::asio::awaitable<void> (*)(Session& session, std::string_view payload);

struct DispatchRow {
  std::string_view type;
  Operation operation;
};

// The rows of each feature.
std::span<const DispatchRow> MessageOperations();     // handler_messages.cc
std::span<const DispatchRow> InviteOperations();      // handler_invite.cc
std::span<const DispatchRow> RevocationOperations();  // handler_revocation.cc
std::span<const DispatchRow> RegistryOperations();    // handler_registry.cc
std::span<const DispatchRow> PrekeyOperations();      // handler_prekeys.cc
std::span<const DispatchRow> ChannelOperations();       // handler_channels.cc
std::span<const DispatchRow> PostOperations();          // handler_posts.cc
std::span<const DispatchRow> CommentOperations();       // handler_comments.cc
std::span<const DispatchRow> SubscriptionOperations();  // handler_channel_subs.cc
std::span<const DispatchRow> GroupOperations();         // handler_groups.cc
std::span<const DispatchRow> HandleOperations();        // handler_handles.cc
std::span<const DispatchRow> BackupOperations();        // handler_backup.cc
std::span<const DispatchRow> PairingOperations();       // handler_pairing.cc
std::span<const DispatchRow> PushOperations();          // handler_push.cc
std::span<const DispatchRow> MediaOperations();         // handler_media.cc
std::span<const DispatchRow> TurnOperations();          // handler_turn.cc
std::span<const DispatchRow> SfuOperations();           // handler_sfu.cc

// The operation for a frame type (exact, case-sensitive), or null.
Operation FindOperation(std::string_view type);

// The type whose operations may run ahead of the session's next frames:
// acknowledgements are removed in the background (handler_messages.cc).
inline constexpr std::string_view kRunsAhead = "envelope_ack";
// Whether the session has acknowledgements still being removed or
// answered; SettleAcknowledgements waits until it has none. Every operation
// but kRunsAhead starts after that.
bool AcknowledgementsInFlight(Session& session);
boost::asio::awaitable<void> SettleAcknowledgements(Session& session);
// Whether a connection of `key` has acknowledgements still in progress.
bool AcknowledgementsPending(std::string_view key);

}  // namespace kestrune::wsapi
