#include "internal/sfu/manager.h"

#include <mutex>

#include <sodium.h>

#include "internal/groups/store.h"
#include "lib/json/codec.h"
#include "lib/log/log.h"
#include "lib/webrtc/connection.h"
#include "lib/webrtc/dtls.h"
#include "lib/webrtc/sdp.h"

namespace kestrune::sfu {

Result<std::unique_ptr<Manager>> Manager::New(groups::Store* groups, Config config) {
  auto dtls = webrtc::DtlsContext::Create();
  if (!dtls) return dtls.error().Wrap("sfu: DTLS certificate");
  return std::unique_ptr<Manager>(new Manager(groups, std::move(config), std::move(*dtls)));
}

Manager::Manager(groups::Store* groups, Config config, std::shared_ptr<webrtc::DtlsContext> dtls)
    : groups_(groups), config_(std::move(config)), dtls_(std::move(dtls)) {}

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
  // The transport comes first, so that a failure leaves no room behind.
  webrtc::Connection::Config cc{config_.addresses, remote_ufrag, remote_fingerprint};
  auto conn = webrtc::Connection::Create(config_.executor, dtls_, std::move(cc));
  if (!conn) return conn.error();
  // A room emptied by a leave between our lookup and our add is closed;
  // then we take a fresh one.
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
    auto participant = std::make_shared<Participant>(pubkey, *conn, *negotiated);
    auto added = room->Add(participant);
    if (!added) {
      if (added.error() == kErrUnknownCall) {
        std::unique_lock lock(mu_);
        auto it = rooms_.find(call_id);
        if (it != rooms_.end() && it->second == room) rooms_.erase(it);
        continue;
      }
      (*conn)->Close();
      return added.error();
    }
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
  (*conn)->Close();
  return kErrUnknownCall;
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
