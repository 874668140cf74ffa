#pragma once

// The calls of this node: call id -> room. Only members of the group a call
// names may join it; a room holds at most kMaxParticipants, a key is in at
// most kMaxCallsPerKey calls at once over all its sessions, and the node
// holds at most Config::max_participants participants. Each participant owns
// a UDP socket: every limit is checked, and its seat taken, before that
// socket is opened.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "internal/sfu/room.h"
#include "lib/base/error.h"
#include "lib/webrtc/ice.h"

namespace kestrune::groups {
class Store;
}
namespace kestrune::webrtc {
class DtlsContext;
}

namespace kestrune::sfu {

inline constexpr ErrorId kErrTooManyCalls{"too_many_calls"};
inline constexpr ErrorId kErrSfuFull{"sfu_full"};

// Two, so that a client may join its next call before the last one's
// transport has lapsed.
inline constexpr size_t kMaxCallsPerKey = 2;

class Manager {
 public:
  struct Config {
    boost::asio::any_io_executor executor;  // runs every connection
    // What the candidates announce (webrtc::CandidateAddresses).
    std::vector<boost::asio::ip::address> addresses;
    // Participants over every call; 0: the SFU's share of the process's
    // open-file limit (limits::SplitDescriptors).
    size_t max_participants = 0;
    // How long a participant's transport lives without a connectivity
    // check; tests shorten it.
    std::chrono::milliseconds consent_lifetime = webrtc::kConsentLifetime;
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
  // kErrTooManyCalls, kErrSfuFull, kErrRoomFull; anything else is a failure
  // of the offer or the transport. A failed join holds nothing.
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
  size_t MaxParticipants() const { return max_participants_; }
  // Whether a participant's socket is bound to `port` (the TURN relay lets
  // clients reach these on the node's own addresses). Any thread.
  bool HoldsPort(uint16_t port) const;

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
  // The call's room (made when there is none) with a seat reserved in it.
  Result<std::shared_ptr<Room>> ReserveInRoom(const std::string& call_id, const std::string& group_id,
                                              const std::string& pubkey);
  // Forgets `room` if it is still the call's room and closed.
  void DropRoom(const std::shared_ptr<Room>& room);
  void OnLeave(const std::string& call_id, const std::string& pubkey, size_t remaining);
  // The key's and the node's seats: taken by a join before anything else is
  // made for it, given back when the join fails or the participant leaves.
  Status TakeSeat(const std::string& pubkey, const std::string& call_id);
  void FreeSeat(const std::string& pubkey, const std::string& call_id);
  // Records the socket's port of a seated participant until its seat goes.
  void SeatPort(const std::string& pubkey, const std::string& call_id, uint16_t port);

  groups::Store* groups_;
  Config config_;
  std::shared_ptr<webrtc::DtlsContext> dtls_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Room>> rooms_;
  // Never held with mu_ or a room's lock.
  mutable std::mutex seats_mu_;
  std::map<std::string, std::vector<std::string>> seats_;  // key -> the calls it is in or joining
  std::map<std::pair<std::string, std::string>, uint16_t> seat_ports_;  // (key, call) -> its socket's port
  std::multiset<uint16_t> ports_;
  size_t seated_ = 0;
  size_t max_participants_ = 0;
};

}  // namespace kestrune::sfu
