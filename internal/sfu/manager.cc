#include "internal/sfu/manager.h"

#include <algorithm>
#include <mutex>

#include <sodium.h>

#include "internal/groups/store.h"
#include "lib/json/codec.h"
#include "lib/limits/descriptors.h"
#include "lib/limits/refusals.h"
#include "lib/log/log.h"
#include "lib/webrtc/connection.h"
#include "lib/webrtc/dtls.h"
#include "lib/webrtc/sdp.h"

namespace kestrune::sfu {
namespace {

// Runs `fn` on leaving the scope unless dismissed: the seats of a join that
// fails on any path are given back.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace

Result<std::unique_ptr<Manager>> Manager::New(groups::Store* groups, Config config) {
  auto dtls = webrtc::DtlsContext::Create();
  if (!dtls) return dtls.error().Wrap("sfu: DTLS certificate");
  if (config.max_participants == 0) {
    config.max_participants = limits::SplitDescriptors(limits::OpenFileLimit(), {}).sfu;
  }
  return std::unique_ptr<Manager>(new Manager(groups, std::move(config), std::move(*dtls)));
}

Manager::Manager(groups::Store* groups, Config config, std::shared_ptr<webrtc::DtlsContext> dtls)
    : groups_(groups),
      config_(std::move(config)),
      dtls_(std::move(dtls)),
      max_participants_(config_.max_participants) {}

Manager::~Manager() { Close(); }

Status Manager::CheckMember(const std::string& group_id, const std::string& pubkey) {
  if (groups_ == nullptr) return kErrUnknownGroup;
  auto state = groups_->Get(group_id);
  if (!state || !*state) return kErrUnknownGroup;
  auto snap = json::Decode<groups::Snapshot>((*state)->snapshot_json);
  if (!snap) return kErrUnknownGroup;
  for (const groups::Member& m : snap->members) {
    if (m.pub_key == pubkey) return Ok();
  }
  return kErrNotInGroup;
}

Status Manager::TakeSeat(const std::string& pubkey, const std::string& call_id) {
  std::lock_guard lock(seats_mu_);
  auto it = seats_.find(pubkey);
  if (it != seats_.end()) {
    const std::vector<std::string>& calls = it->second;
    if (std::find(calls.begin(), calls.end(), call_id) != calls.end()) return kErrAlreadyInRoom;
    if (calls.size() >= kMaxCallsPerKey) {
      limits::Refused(limits::Refusal::kSfuCallsPerKey);
      return kErrTooManyCalls;
    }
  }
  if (seated_ >= max_participants_) {
    limits::Refused(limits::Refusal::kSfuParticipants);
    return kErrSfuFull;
  }
  seats_[pubkey].push_back(call_id);
  ++seated_;
  return Ok();
}

void Manager::FreeSeat(const std::string& pubkey, const std::string& call_id) {
  std::lock_guard lock(seats_mu_);
  auto it = seats_.find(pubkey);
  if (it == seats_.end()) return;
  auto call = std::find(it->second.begin(), it->second.end(), call_id);
  if (call == it->second.end()) return;
  it->second.erase(call);
  if (it->second.empty()) seats_.erase(it);
  --seated_;
  if (auto port = seat_ports_.find({pubkey, call_id}); port != seat_ports_.end()) {
    ports_.erase(ports_.find(port->second));
    seat_ports_.erase(port);
  }
}

void Manager::SeatPort(const std::string& pubkey, const std::string& call_id, uint16_t port) {
  std::lock_guard lock(seats_mu_);
  // A participant gone already (its connection ended at once) has no seat
  // left to carry the port.
  auto it = seats_.find(pubkey);
  if (it == seats_.end() || std::find(it->second.begin(), it->second.end(), call_id) == it->second.end()) return;
  if (seat_ports_.emplace(std::pair{pubkey, call_id}, port).second) ports_.insert(port);
}

bool Manager::HoldsPort(uint16_t port) const {
  std::lock_guard lock(seats_mu_);
  return ports_.count(port) > 0;
}

Result<std::shared_ptr<Room>> Manager::ReserveInRoom(const std::string& call_id, const std::string& group_id,
                                                     const std::string& pubkey) {
  // A room emptied between our lookup and our reservation is closed; then
  // we take a fresh one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::shared_ptr<Room> room;
    {
      std::unique_lock lock(mu_);
      auto it = rooms_.find(call_id);
      if (it == rooms_.end()) {
        auto on_join = [this](const std::string& call, const std::string& key, uint32_t a, uint32_t v) {
          if (OnParticipantJoined) OnParticipantJoined(call, key, a, v);
        };
        auto on_leave = [this](const std::string& call, const std::string& key, size_t remaining) {
          OnLeave(call, key, remaining);
        };
        it = rooms_.emplace(call_id, std::make_shared<Room>(call_id, group_id, on_join, on_leave)).first;
      }
      room = it->second;
    }
    if (room->GroupID() != group_id) return kErrNotInGroup;
    Status reserved = room->Reserve(pubkey);
    if (reserved) return room;
    if (reserved.error() == kErrUnknownCall) {
      DropRoom(room);
      continue;
    }
    if (reserved.error() == kErrRoomFull) limits::Refused(limits::Refusal::kSfuRoomFull);
    return reserved.error();
  }
  return kErrUnknownCall;
}

void Manager::DropRoom(const std::shared_ptr<Room>& room) {
  std::unique_lock lock(mu_);
  auto it = rooms_.find(room->CallID());
  if (it != rooms_.end() && it->second == room && room->Closed()) rooms_.erase(it);
}

Result<Manager::Joined> Manager::Join(const std::string& call_id, const std::string& group_id,
                                      const std::string& pubkey, std::string_view offer_sdp) {
  if (auto member = CheckMember(group_id, pubkey); !member) return member.error();
  // The offer is read before anyone is told of the join: a join that cannot
  // succeed announces nobody.
  auto offer = webrtc::ParseOffer(offer_sdp);
  if (!offer) return offer.error();
  auto negotiated = webrtc::Negotiate(*offer);
  if (!negotiated) return negotiated.error();
  std::string remote_ufrag;
  std::string remote_fingerprint;
  for (size_t i = 0; i < negotiated->size(); ++i) {
    if ((*negotiated)[i].rejected) continue;
    remote_ufrag = offer->sections[i].ice_ufrag;
    remote_fingerprint = offer->sections[i].fingerprint;
    break;
  }
  // The key's and the node's seats, then one in the room: all of them
  // before the socket exists, each given back if the join goes no further.
  if (auto seat = TakeSeat(pubkey, call_id); !seat) return seat.error();
  ScopeExit free_seat([&] { FreeSeat(pubkey, call_id); });
  auto reserved = ReserveInRoom(call_id, group_id, pubkey);
  if (!reserved) return reserved.error();
  std::shared_ptr<Room> room = std::move(*reserved);
  ScopeExit free_room([&] {
    if (room->Unreserve(pubkey)) DropRoom(room);
  });
  webrtc::Connection::Config cc{config_.addresses, remote_ufrag, remote_fingerprint, config_.consent_lifetime};
  auto conn = webrtc::Connection::Create(config_.executor, dtls_, std::move(cc));
  if (!conn) return conn.error();
  auto participant = std::make_shared<Participant>(pubkey, *conn, *negotiated);
  auto added = room->Add(participant);
  if (!added) {
    (*conn)->Close();
    return added.error();
  }
  // The participant holds both seats now; its leave gives them back.
  free_room.Dismiss();
  free_seat.Dismiss();
  SeatPort(pubkey, call_id, (*conn)->Port());
  webrtc::LocalDescription local;
  local.ice_ufrag = (*conn)->LocalUfrag();
  local.ice_pwd = (*conn)->LocalPwd();
  local.fingerprint = (*conn)->LocalFingerprint();
  local.candidates = (*conn)->Candidates();
  randombytes_buf(&local.session_id, sizeof local.session_id);
  local.session_id &= 0x7FFFFFFFFFFFFFFFull;  // the o= line's session id is a positive decimal
  Joined out;
  out.answer = webrtc::WriteAnswer(*offer, *negotiated, local, added->sends);
  out.room = std::move(room);
  out.present = std::move(added->present);
  log::Printf("sfu: {} joined call {} (group {}) on UDP port {}", pubkey.substr(0, 8), call_id, group_id,
              (*conn)->Port());
  return out;
}

std::shared_ptr<Room> Manager::FindRoom(const std::string& call_id) const {
  std::shared_lock lock(mu_);
  auto it = rooms_.find(call_id);
  return it == rooms_.end() ? nullptr : it->second;
}

void Manager::Leave(const std::string& call_id, const std::string& pubkey) {
  if (auto room = FindRoom(call_id)) room->RemoveParticipant(pubkey);
}

void Manager::OnLeave(const std::string& call_id, const std::string& pubkey, size_t remaining) {
  // Its transport is closing (the socket goes on the next turn of its
  // strand); its seats go before anyone is told.
  FreeSeat(pubkey, call_id);
  if (OnParticipantLeft) OnParticipantLeft(call_id, pubkey);
  if (remaining != 0) return;
  std::unique_lock lock(mu_);
  auto it = rooms_.find(call_id);
  // Only the emptied room goes: a fresh one a racing join made under the
  // same id is not closed. The room's own lock is never taken here.
  if (it != rooms_.end() && it->second->Closed()) rooms_.erase(it);
}

Status Manager::AddIceCandidate(const std::string& call_id, const std::string& pubkey, std::string_view) {
  auto room = FindRoom(call_id);
  if (!room) return kErrUnknownCall;
  if (!room->Has(pubkey)) return kErrNotInCall;
  return Ok();
}

std::vector<std::string> Manager::RoomMembers(const std::string& call_id) const {
  auto room = FindRoom(call_id);
  return room ? room->Members() : std::vector<std::string>{};
}

size_t Manager::Rooms() const {
  std::shared_lock lock(mu_);
  return rooms_.size();
}

size_t Manager::Participants() const {
  // The rooms are asked outside this lock: a room never waits for it
  // while holding its own, and neither does this.
  std::vector<std::shared_ptr<Room>> rooms;
  {
    std::shared_lock lock(mu_);
    rooms.reserve(rooms_.size());
    for (const auto& [id, room] : rooms_) rooms.push_back(room);
  }
  size_t n = 0;
  for (const auto& room : rooms) n += room->Members().size();
  return n;
}

void Manager::Close() {
  std::map<std::string, std::shared_ptr<Room>> rooms;
  {
    std::unique_lock lock(mu_);
    rooms.swap(rooms_);
  }
  for (auto& [id, room] : rooms) room->CloseAll();
}

}  // namespace kestrune::sfu
