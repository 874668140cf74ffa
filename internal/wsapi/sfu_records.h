/*
 * Plain data records for call signalling, each pairing its members with their JSON keys in a
 * static kJsonFields tuple. The records hold no logic and check nothing, so an empty callId or sdp
 * is representable. Every record carries callId, which ties it to one call.
 */
#pragma once

// The call signalling records; their keys are camel-case on the wire.
#include <cstdint>
#include <string>
#include <tuple>

#include "lib/json/codec.h"

namespace kestrune::wsapi {

struct SfuJoinWire {
  std::string callId;
  std::string groupId;
  std::string sdp;
  // The string literal is the wire key, so renaming a member is harmless to clients but changing
  // the literal is not. The tuple has to follow the members, because its initializer can only name
  // those already declared.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("callId", &SfuJoinWire::callId), json::Field("groupId", &SfuJoinWire::groupId),
                      json::Field("sdp", &SfuJoinWire::sdp));
};

struct SfuAnswerWire {
  std::string callId;
  std::string sdp;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("callId", &SfuAnswerWire::callId), json::Field("sdp", &SfuAnswerWire::sdp));
};

struct SfuCandidateWire {
  std::string callId;
  std::string sdpMid;
  // Zero-based index of the media section in the SDP, so the default 0 names the first section and
  // does not mean "unset".
  uint16_t sdpMLineIndex = 0;
  std::string candidate;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("callId", &SfuCandidateWire::callId),
                                                      json::Field("sdpMid", &SfuCandidateWire::sdpMid),
                                                      json::Field("sdpMLineIndex", &SfuCandidateWire::sdpMLineIndex),
                                                      json::Field("candidate", &SfuCandidateWire::candidate));
};

// Holds no participant key, unlike SfuParticipantLeftWire, which names who left.
struct SfuLeaveWire {
  std::string callId;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("callId", &SfuLeaveWire::callId));
};

struct SfuParticipantJoinedWire {
  std::string callId;
  std::string pubkey;
  // RTP stream identifiers are 32 bits wide, so a narrower type would truncate them.
  uint32_t ssrcAudio = 0;
  uint32_t ssrcVideo = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("callId", &SfuParticipantJoinedWire::callId),
                                                      json::Field("pubkey", &SfuParticipantJoinedWire::pubkey),
                                                      json::Field("ssrcAudio", &SfuParticipantJoinedWire::ssrcAudio),
                                                      json::Field("ssrcVideo", &SfuParticipantJoinedWire::ssrcVideo));
};

struct SfuParticipantLeftWire {
  std::string callId;
  std::string pubkey;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("callId", &SfuParticipantLeftWire::callId),
                                                      json::Field("pubkey", &SfuParticipantLeftWire::pubkey));
};

struct SfuErrorWire {
  std::string callId;
  std::string reason;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("callId", &SfuErrorWire::callId), json::Field("reason", &SfuErrorWire::reason));
};

}  // namespace kestrune::wsapi
