#pragma once

// A call's room and its participants. Each participant's browser holds one
// WebRTC connection with the node; every RTP packet a participant sends is
// copied to every other participant, on an m-section of that receiver's
// session negotiated when it joined (no renegotiation ever happens).
//
// Forwarding state lives with the receiving and the sending participant and
// is guarded by the room's lock: a sender's connection thread forwards under
// the shared lock; joins and leaves rewire under the exclusive lock. The
// room lock is always taken before a participant's mutex.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/webrtc/sdp.h"

namespace kestrune::webrtc {
class Connection;
}

namespace kestrune::sfu {

inline constexpr ErrorId kErrUnknownGroup{"unknown_group"};
inline constexpr ErrorId kErrNotInGroup{"not_in_group"};
inline constexpr ErrorId kErrUnknownCall{"unknown_call"};
inline constexpr ErrorId kErrNotInCall{"not_in_call"};
inline constexpr ErrorId kErrAlreadyInRoom{"already_in_room"};
inline constexpr ErrorId kErrRoomFull{"room_full"};

inline constexpr size_t kMaxParticipants = 8;

class Participant;

// Where one source track goes at one receiver.
struct Target {
  Participant* receiver = nullptr;           // valid while the room lists it (removal takes the exclusive lock)
  size_t section = 0;                        // the receiver's m-section carrying it
  uint32_t ssrc = 0;                         // what the receiver sees as the track's SSRC
  std::array<uint8_t, 128> payload_types{};  // source payload type -> receiver's; kNoPayloadType: not negotiated
  uint8_t mid_extension_id = 0;
  std::string mid;
};
inline constexpr uint8_t kNoPayloadType = 0xFF;

// A track the participant sends: one per m-section it sends on.
struct Source {
  size_t section = 0;
  webrtc::MediaKind kind = webrtc::MediaKind::kOther;
  std::string track_id;
  std::vector<uint32_t> ssrcs;  // as offered; more are learned from the MID extension
  std::vector<Target> targets;
  std::atomic<uint8_t> fir_sequence{0};
};

// A receiving m-section of the participant's session and what fills it.
struct Slot {
  bool usable = false;  // accepted and we send on it
  bool used = false;
  bool retired = false;  // named a track in the answer whose source left: never reused
  bool signaled = false;
  uint32_t ssrc = 0;
  Participant* source = nullptr;
  size_t source_index = 0;
};

class Participant {
 public:
  Participant(std::string pubkey, std::shared_ptr<webrtc::Connection> conn,
              std::vector<webrtc::NegotiatedSection> sections);
  ~Participant();

  const std::string& PubKey() const { return pubkey_; }
  webrtc::Connection& Conn() { return *conn_; }
  const std::shared_ptr<webrtc::Connection>& ConnPtr() const { return conn_; }
  const std::vector<webrtc::NegotiatedSection>& Sections() const { return sections_; }

 private:
  friend class Room;
  std::string pubkey_;
  std::shared_ptr<webrtc::Connection> conn_;
  std::vector<webrtc::NegotiatedSection> sections_;
  uint8_t mid_extension_id_ = 0;
  // Room lock:
  std::vector<std::unique_ptr<Source>> sources_;
  std::vector<Slot> slots_;  // one per section
  // Guards the SSRCs learned while forwarding (the shared room lock is held).
  std::mutex mu_;
  std::map<uint32_t, size_t> ssrc_to_source_;
};

class Room : public std::enable_shared_from_this<Room> {
 public:
  using JoinCallback = std::function<void(const std::string& call_id, const std::string& pubkey, uint32_t ssrc_audio,
                                          uint32_t ssrc_video)>;
  using LeaveCallback = std::function<void(const std::string& call_id, const std::string& pubkey, size_t remaining)>;

  Room(std::string call_id, std::string group_id, JoinCallback on_join, LeaveCallback on_leave);

  const std::string& CallID() const { return call_id_; }
  const std::string& GroupID() const { return group_id_; }
  size_t Size() const;
  std::vector<std::string> Members() const;
  bool Has(const std::string& pubkey) const;
  // Whether the room emptied and is done; a closed room never opens again.
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Holds a seat for `pubkey` until Add takes it or Unreserve gives it
  // back, so that the joiner's socket is opened only once the room has
  // room for it. Errors: kErrAlreadyInRoom, kErrRoomFull, and
  // kErrUnknownCall when the room emptied and closed meanwhile (the caller
  // takes a fresh one).
  Status Reserve(const std::string& pubkey);
  // Gives back the seat of a join that failed; true when that left the room
  // empty, which closes it (the caller drops it).
  bool Unreserve(const std::string& pubkey);

  // Adds a participant and wires its tracks both ways: the tracks of the
  // members present go to free sections of its session (returned, one entry
  // per section, for the answer to name), its own tracks to free sections of
  // theirs. Takes the participant's reserved seat; without one, the errors
  // of Reserve. Fires the join callback; starts the participant's
  // connection.
  struct Added {
    std::vector<std::optional<webrtc::SectionSend>> sends;
    std::vector<std::string> present;  // the other members at the moment it joined
  };
  Result<Added> Add(std::shared_ptr<Participant> p);

  // Removes a member (nothing when not one), unwires it, closes its
  // connection and fires the leave callback. With `only`, the member is
  // removed only while it is that participant: a transport that ends late
  // never takes a newer join of the same key with it.
  void RemoveParticipant(const std::string& pubkey, const Participant* only = nullptr);

  // Closes every connection (shutdown); fires nothing.
  void CloseAll();

 private:
  void OnRtp(Participant& from, std::span<uint8_t> packet);
  void OnRtcp(Participant& from, ByteView compound);
  // Exclusive lock held.
  void Wire(Participant& source, size_t source_index, Participant& receiver,
            std::vector<std::optional<webrtc::SectionSend>>* sends);
  void Start(const std::shared_ptr<Participant>& p);
  // Exclusive lock held: whether `pubkey` may take a seat now.
  Status CheckSeat(const std::string& pubkey) const;

  const std::string call_id_;
  const std::string group_id_;
  JoinCallback on_join_;
  LeaveCallback on_leave_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Participant>> members_;
  // Seats reserved by joins whose transport is being made; they count
  // towards kMaxParticipants and keep the room open.
  std::set<std::string> pending_;
  // Emptied by a leave or a failed join (or closed at shutdown): takes no
  // one any more. Set
  // under mu_; read without it by the manager, which never takes mu_.
  std::atomic<bool> closed_{false};
};

}  // namespace kestrune::sfu
