// Group calls through the node's SFU: sfu_join, sfu_candidate, sfu_leave.
#include <string>
#include <vector>

#include "internal/protocol/frame.h"
#include "internal/sfu/manager.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/handler.h"
#include "internal/wsapi/sfu_records.h"
#include "internal/router/router.h"
#include "lib/log/log.h"
#include "lib/webrtc/connection.h"

namespace kestrune::wsapi {
namespace {

// `payload` is held by reference, so the caller's record must live until this is awaited; the
// callers here await it at once.
asio::awaitable<void> WriteFrame(Session& s, std::string_view type, const auto& payload) {
  std::string frame = protocol::EncodeFrame(type, payload);
  co_await s.Reply(std::move(frame));
}

// Joins a group call. On success the client gets sfu_answer first, then one sfu_participant_joined
// for each member already present; on refusal it gets a single error.
asio::awaitable<void> SfuJoin(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<SfuJoinWire>(payload);
  if (!req) {
    co_await s.WriteError("invalid_payload");
    co_return;
  }
  sfu::Manager* manager = s.Deps().sfu.get();
  if (manager == nullptr) {
    co_await s.WriteError("sfu_unavailable");
    co_return;
  }
  // The lambda borrows `req` and the session, both of which stay alive while this coroutine waits
  // for Offload.
  auto work = [manager, &req, &s] { return manager->Join(req->callId, req->groupId, s.Key(), req->sdp); };
  Result<sfu::Manager::Joined> joined = co_await s.Offload(std::move(work));
  if (!joined) {
    const Error& e = joined.error();
    std::string reason;
    // Both cases give one reason, so the reply doesn't reveal whether the group exists.
    if (e == sfu::kErrUnknownGroup || e == sfu::kErrNotInGroup) {
      reason = "not_in_group";
    } else if (e == sfu::kErrRoomFull) {
      reason = "room_full";
    } else if (e == sfu::kErrAlreadyInRoom) {
      reason = "already_in_call";
    } else if (e == sfu::kErrTooManyCalls) {
      reason = "too_many_calls";
    } else if (e == sfu::kErrSfuFull) {
      reason = "sfu_full";
    }
    // A reason still empty marks an unexpected error, which is logged and answered with a plain
    // internal_error. Named refusals go out as sfu_error instead, with the call id, so the client
    // can tell which call was refused.
    if (reason.empty()) {
      log::Printf("sfu_join: call {} from {}: {}", req->callId, Short(s.Key()), e.Text());
      co_await s.WriteError("internal_error");
      co_return;
    }
    const SfuErrorWire err{req->callId, reason};
    co_await WriteFrame(s, "sfu_error", err);
    co_return;
  }
  const SfuAnswerWire answer{req->callId, std::move(joined->answer)};
  co_await WriteFrame(s, "sfu_answer", answer);
  // The members present when it joined: a later joiner is announced by its
  // own join, never twice.
  const std::vector<std::string> members = std::move(joined->present);
  for (const std::string& key : members) {
    // `present` holds only keys, so both ssrc fields are 0 here; the broadcast for a live join
    // carries the values passed by the manager.
    const SfuParticipantJoinedWire joined_event{req->callId, key, 0, 0};
    co_await WriteFrame(s, "sfu_participant_joined", joined_event);
  }
}

// Never answered, whatever the outcome.
asio::awaitable<void> SfuCandidate(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<SfuCandidateWire>(payload);
  if (!req) {
    co_await s.WriteError("invalid_payload");
    co_return;
  }
  // Called directly and not through Offload. The result is dropped, and without a manager so is
  // the candidate.
  if (sfu::Manager* manager = s.Deps().sfu.get()) (void)manager->AddIceCandidate(req->callId, s.Key(), req->candidate);
}

// Leaves a call without any reply: a bad payload or a node without a manager just ends the
// request.
asio::awaitable<void> SfuLeave(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<SfuLeaveWire>(payload);
  sfu::Manager* manager = s.Deps().sfu.get();
  if (!req || manager == nullptr) co_return;
  // The returned true only gives Offload a value to carry and says nothing about the outcome.
  auto work = [manager, &req, &s] {
    manager->Leave(req->callId, s.Key());
    return true;
  };
  co_await s.Offload(std::move(work));
}

// Tells the room's members but `pubkey` that it joined or left.
void BroadcastSfuParticipantEvent(sfu::Manager& manager, router::Router* router, const std::string& call_id,
                                  const std::string& pubkey, uint32_t ssrc_audio, uint32_t ssrc_video, bool joined) {
  if (router == nullptr) return;
  // Encoded once and sent to all recipients. The "left" record has no ssrc fields, so those two
  // arguments matter only for a join.
  std::string frame = joined ? protocol::EncodeFrame("sfu_participant_joined",
                                                     SfuParticipantJoinedWire{call_id, pubkey, ssrc_audio, ssrc_video})
                             : protocol::EncodeFrame("sfu_participant_left", SfuParticipantLeftWire{call_id, pubkey});
  for (const std::string& member : manager.RoomMembers(call_id)) {
    // The key is compared here, so the participant gets no event about itself whether or not the
    // room still lists it.
    if (member != pubkey) router->WriteTo(member, frame);
  }
}

constexpr DispatchRow kRows[] = {
    {"sfu_candidate", &SfuCandidate},
    {"sfu_join", &SfuJoin},
    {"sfu_leave", &SfuLeave},
};

}  // namespace

// Refers to a static array, so the caller may keep the span.
std::span<const DispatchRow> SfuOperations() { return kRows; }

// Builds the call manager, or returns null when there is no group store or creation fails. Null is
// a normal state: sfu_join then answers sfu_unavailable and the other two operations do nothing.
std::shared_ptr<sfu::Manager> NewSfuManager(const ServerConfig& config, asio::any_io_executor executor) {
  if (config.groups == nullptr) return nullptr;
  sfu::Manager::Config mc{std::move(executor), webrtc::CandidateAddresses(config.public_host)};
  // Has to be set before `mc` is moved into New.
  mc.max_participants = config.sfu_max_participants;
  auto made = sfu::Manager::New(config.groups, std::move(mc));
  if (!made) {
    log::Printf("sfu: {} (calls unavailable)", made.error().Text());
    return nullptr;
  }
  std::shared_ptr<sfu::Manager> manager = std::move(*made);
  log::Printf("sfu: at most {} call participants, {} calls per key", manager->MaxParticipants(),
              sfu::kMaxCallsPerKey);
  // The callbacks are stored in the manager itself, so they capture a plain pointer; a shared_ptr
  // would form a cycle and the manager would never be freed. The router is also held as a plain
  // pointer and must outlive the callbacks.
  sfu::Manager* m = manager.get();
  router::Router* router = config.router;
  // Both callbacks are set before the manager is returned, so no join made through the returned
  // pointer can miss them.
  m->OnParticipantJoined = [m, router](const std::string& call, const std::string& key, uint32_t a, uint32_t v) {
    BroadcastSfuParticipantEvent(*m, router, call, key, a, v, true);
  };
  m->OnParticipantLeft = [m, router](const std::string& call, const std::string& key) {
    BroadcastSfuParticipantEvent(*m, router, call, key, 0, 0, false);
  };
  return manager;
}

}  // namespace kestrune::wsapi
