#pragma once

// The calls of this node: call id -> room. Only members of the group a call
// names may join it; a room holds at most kMaxParticipants.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "internal/sfu/room.h"
#include "lib/base/error.h"

namespace kestrune::groups {
class Store;
}
namespace kestrune::webrtc {
class DtlsContext;
}

namespace kestrune::sfu {

class Manager {
 public:
  struct Config {
    boost::asio::any_io_executor executor;  // runs every connection
    // What the candidates announce (webrtc::CandidateAddresses).
    std::vector<boost::asio::ip::address> addresses;
  };

  // Fails only when the DTLS certificate cannot be made.
  static Result<std::unique_ptr<Manager>> New(groups::Store* groups, Config config);
  ~Manager();

  struct Joined {
    std::string answer;  // the SDP answer, complete with every candidate
    std::shared_ptr<Room> room;
    std::vector<std::string> present;  // the other members when it joined
  };
  // Errors: kErrUnknownGroup, kErrNotInGroup, kErrAlreadyInRoom,
  // kErrRoomFull; anything else is a failure of the offer or the transport.
  Result<Joined> Join(const std::string& call_id, const std::string& group_id, const std::string& pubkey,
                      std::string_view offer_sdp);
  // Removes the participant when the call exists; nothing otherwise.
  void Leave(const std::string& call_id, const std::string& pubkey);
  // kErrUnknownCall, kErrNotInCall; else accepted. We are ICE-lite: the
  // browser's own checks tell us its addresses, so candidates add nothing.
  Status AddIceCandidate(const std::string& call_id, const std::string& pubkey, std::string_view candidate);
  std::vector<std::string> RoomMembers(const std::string& call_id) const;
  size_t Rooms() const;
  // Members over every room.
  size_t Participants() const;

  // Closes every connection (at shutdown); the rooms go with them.
  void Close();

  // Set by the WebSocket server before the first join.
  std::function<void(const std::string& call_id, const std::string& pubkey, uint32_t ssrc_audio, uint32_t ssrc_video)>
      OnParticipantJoined;
  std::function<void(const std::string& call_id, const std::string& pubkey)> OnParticipantLeft;

 private:
  Manager(groups::Store* groups, Config config, std::shared_ptr<webrtc::DtlsContext> dtls);
  Status CheckMember(const std::string& group_id, const std::string& pubkey);
  std::shared_ptr<Room> FindRoom(const std::string& call_id) const;
  void OnLeave(const std::string& call_id, const std::string& pubkey, size_t remaining);

  groups::Store* groups_;
  Config config_;
  std::shared_ptr<webrtc::DtlsContext> dtls_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Room>> rooms_;
};

}  // namespace kestrune::sfu
