#include "internal/sfu/room.h"

#include <algorithm>
#include <cctype>

#include <sodium.h>

#include "lib/log/log.h"
#include "lib/webrtc/connection.h"
#include "lib/webrtc/rtp.h"
#include "lib/webrtc/srtp.h"

namespace kestrune::sfu {
namespace {

using webrtc::MediaKind;

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool Receives(webrtc::Direction ours) {
  return ours == webrtc::Direction::kRecvOnly || ours == webrtc::Direction::kSendRecv;
}
bool Sends(webrtc::Direction ours) {
  return ours == webrtc::Direction::kSendOnly || ours == webrtc::Direction::kSendRecv;
}

std::string_view KindName(MediaKind k) { return k == MediaKind::kAudio ? "audio" : "video"; }

// For each of the source's payload types, the receiver's payload type of the
// same codec: same name, clock rate and channels, the same format
// parameters when the receiver negotiated such a variant.
std::array<uint8_t, 128> MapPayloadTypes(const std::vector<webrtc::Codec>& from, const std::vector<webrtc::Codec>& to) {
  std::array<uint8_t, 128> map;
  map.fill(kNoPayloadType);
  for (const webrtc::Codec& c : from) {
    const webrtc::Codec* best = nullptr;
    for (const webrtc::Codec& d : to) {
      if (!SameName(c.name, d.name) || c.clock_rate != d.clock_rate || c.channels != d.channels) continue;
      if (best == nullptr || (d.fmtp == c.fmtp && best->fmtp != c.fmtp)) best = &d;
    }
    if (best != nullptr && c.payload_type < 128) map[c.payload_type] = best->payload_type;
  }
  return map;
}

// A buffer per forwarding thread: a packet is rewritten and protected in it.
std::span<uint8_t> ScratchBuffer() {
  thread_local std::array<uint8_t,
                          webrtc::Connection::kMaxDatagram + webrtc::kRtpRewriteGrowth + webrtc::kSrtpMaxTrailer>
      buf;
  return buf;
}

}  // namespace

Participant::Participant(std::string pubkey, std::shared_ptr<webrtc::Connection> conn,
                         std::vector<webrtc::NegotiatedSection> sections)
    : pubkey_(std::move(pubkey)), conn_(std::move(conn)), sections_(std::move(sections)) {
  slots_.resize(sections_.size());
  for (size_t i = 0; i < sections_.size(); ++i) {
    const webrtc::NegotiatedSection& s = sections_[i];
    if (s.rejected) continue;
    if (mid_extension_id_ == 0) mid_extension_id_ = s.mid_extension_id;
    slots_[i].usable = Sends(s.direction);
    if (Receives(s.direction)) {
      auto src = std::make_unique<Source>();
      src->section = i;
      src->kind = s.kind;
      src->track_id = s.remote_track_id.empty() ? "track-" + s.mid : s.remote_track_id;
      src->ssrcs = s.remote_ssrcs;
      for (uint32_t ssrc : s.remote_ssrcs) ssrc_to_source_.emplace(ssrc, sources_.size());
      sources_.push_back(std::move(src));
    }
  }
}

Participant::~Participant() = default;

Room::Room(std::string call_id, std::string group_id, JoinCallback on_join, LeaveCallback on_leave)
    : call_id_(std::move(call_id)),
      group_id_(std::move(group_id)),
      on_join_(std::move(on_join)),
      on_leave_(std::move(on_leave)) {}

size_t Room::Size() const {
  std::shared_lock lock(mu_);
  return members_.size();
}

std::vector<std::string> Room::Members() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(members_.size());
  for (const auto& [key, p] : members_) out.push_back(key);
  return out;
}

bool Room::Has(const std::string& pubkey) const {
  std::shared_lock lock(mu_);
  return members_.contains(pubkey);
}

void Room::Wire(Participant& source, size_t source_index, Participant& receiver,
                std::vector<std::optional<webrtc::SectionSend>>* sends) {
  Source& src = *source.sources_[source_index];
  size_t j = 0;
  for (; j < receiver.slots_.size(); ++j) {
    const Slot& slot = receiver.slots_[j];
    if (slot.usable && !slot.used && !slot.retired && receiver.sections_[j].kind == src.kind) break;
  }
  if (j == receiver.slots_.size()) {
    log::Printf("sfu: no free {} section at {} for the track of {} in call {}", KindName(src.kind),
                receiver.pubkey_.substr(0, 8), source.pubkey_.substr(0, 8), call_id_);
    return;
  }
  Slot& slot = receiver.slots_[j];
  uint32_t ssrc = 0;
  auto taken = [&](uint32_t v) {
    return std::any_of(receiver.slots_.begin(), receiver.slots_.end(), [&](const Slot& s) { return s.ssrc == v; });
  };
  while (ssrc == 0 || ssrc == receiver.conn_->RtcpSsrc() || taken(ssrc)) randombytes_buf(&ssrc, sizeof ssrc);
  slot.used = true;
  slot.signaled = sends != nullptr;
  slot.ssrc = ssrc;
  slot.source = &source;
  slot.source_index = source_index;
  const webrtc::NegotiatedSection& rs = receiver.sections_[j];
  Target t;
  t.receiver = &receiver;
  t.section = j;
  t.ssrc = ssrc;
  t.payload_types = MapPayloadTypes(source.sections_[src.section].codecs, rs.codecs);
  t.mid_extension_id = rs.mid_extension_id;
  t.mid = rs.mid;
  src.targets.push_back(std::move(t));
  if (sends != nullptr) {
    std::string stream = "stream-" + source.pubkey_;
    (*sends)[j] = webrtc::SectionSend{stream, src.track_id, ssrc, stream};
  }
}

Status Room::CheckSeat(const std::string& pubkey) const {
  if (closed_) return kErrUnknownCall;
  if (members_.contains(pubkey) || pending_.contains(pubkey)) return kErrAlreadyInRoom;
  if (members_.size() + pending_.size() >= kMaxParticipants) return kErrRoomFull;
  return Ok();
}

Status Room::Reserve(const std::string& pubkey) {
  std::unique_lock lock(mu_);
  if (auto st = CheckSeat(pubkey); !st) return st;
  pending_.insert(pubkey);
  return Ok();
}

bool Room::Unreserve(const std::string& pubkey) {
  std::unique_lock lock(mu_);
  if (pending_.erase(pubkey) == 0 || !members_.empty() || !pending_.empty()) return false;
  closed_.store(true, std::memory_order_release);
  return true;
}

Result<Room::Added> Room::Add(std::shared_ptr<Participant> p) {
  Added added;
  added.sends.resize(p->sections_.size());
  {
    std::unique_lock lock(mu_);
    const bool reserved = pending_.erase(p->pubkey_) != 0;
    if (closed_) return kErrUnknownCall;  // closed at shutdown while the transport was made
    if (!reserved) {
      if (auto st = CheckSeat(p->pubkey_); !st) return st.error();
    }
    for (auto& [key, q] : members_) {
      added.present.push_back(key);
      for (size_t i = 0; i < q->sources_.size(); ++i) Wire(*q, i, *p, &added.sends);
      for (size_t i = 0; i < p->sources_.size(); ++i) Wire(*p, i, *q, nullptr);
    }
    members_.emplace(p->pubkey_, p);
  }
  Start(p);
  if (on_join_) on_join_(call_id_, p->pubkey_, 0, 0);
  return added;
}

void Room::Start(const std::shared_ptr<Participant>& p) {
  std::weak_ptr<Room> room = weak_from_this();
  std::weak_ptr<Participant> who = p;
  webrtc::Connection::Handlers h;
  h.on_rtp = [room, who](std::span<uint8_t> packet) {
    auto r = room.lock();
    auto from = who.lock();
    if (r && from) r->OnRtp(*from, packet);
  };
  h.on_rtcp = [room, who](ByteView compound) {
    auto r = room.lock();
    auto from = who.lock();
    if (r && from) r->OnRtcp(*from, compound);
  };
  // A participant whose browser is gone leaves, so that its socket and seat
  // do not outlive it.
  h.on_dead = [room, who] {
    auto r = room.lock();
    auto gone = who.lock();
    if (!r || !gone) return;
    log::Printf("sfu: {} lost its connection; removed from call {}", gone->pubkey_.substr(0, 8), r->call_id_);
    r->RemoveParticipant(gone->pubkey_, gone.get());
  };
  p->conn_->Start(std::move(h));
}

void Room::RemoveParticipant(const std::string& pubkey, const Participant* only) {
  std::shared_ptr<Participant> leaver;
  size_t remaining = 0;
  {
    std::unique_lock lock(mu_);
    auto it = members_.find(pubkey);
    if (it == members_.end() || (only != nullptr && it->second.get() != only)) return;
    leaver = std::move(it->second);
    members_.erase(it);
    for (auto& [key, q] : members_) {
      for (auto& src : q->sources_) {
        std::erase_if(src->targets, [&](const Target& t) { return t.receiver == leaver.get(); });
      }
      for (Slot& slot : q->slots_) {
        if (slot.source != leaver.get()) continue;
        slot.retired = slot.signaled;
        slot.used = false;
        slot.source = nullptr;
      }
    }
    remaining = members_.size();
    if (remaining == 0 && pending_.empty()) closed_.store(true, std::memory_order_release);
  }
  leaver->conn_->Close();
  const webrtc::ConnectionStats& st = leaver->conn_->Stats();
  log::Printf("sfu: {} left call {}: rtp in {} out {}, rtcp in {} out {}, dropped stun {} dtls {} srtp {} send {}",
              pubkey.substr(0, 8), call_id_, st.rtp_in.load(), st.rtp_out.load(), st.rtcp_in.load(), st.rtcp_out.load(),
              st.stun_dropped.load(), st.dtls_dropped.load(), st.srtp_dropped.load(), st.send_dropped.load());
  if (on_leave_) on_leave_(call_id_, pubkey, remaining);
}

void Room::CloseAll() {
  std::vector<std::shared_ptr<Participant>> all;
  {
    std::unique_lock lock(mu_);
    for (auto& [key, p] : members_) all.push_back(p);
    closed_.store(true, std::memory_order_release);
  }
  for (auto& p : all) p->conn_->Close();
}

void Room::OnRtp(Participant& from, std::span<uint8_t> packet) {
  std::shared_lock lock(mu_);
  auto member = members_.find(from.pubkey_);
  if (member == members_.end() || member->second.get() != &from) return;
  const auto parsed = webrtc::ParseRtp(packet, from.mid_extension_id_);
  if (!parsed) return;
  Source* src = nullptr;
  {
    std::lock_guard plock(from.mu_);
    auto it = from.ssrc_to_source_.find(parsed->ssrc);
    if (it != from.ssrc_to_source_.end()) {
      src = from.sources_[it->second].get();
    } else if (!parsed->mid.empty() && from.ssrc_to_source_.size() < 64) {
      // An SSRC the offer did not name, on a section its MID names.
      for (size_t i = 0; i < from.sources_.size(); ++i) {
        if (from.sections_[from.sources_[i]->section].mid != parsed->mid) continue;
        from.ssrc_to_source_.emplace(parsed->ssrc, i);
        src = from.sources_[i].get();
        break;
      }
    }
  }
  if (src == nullptr) return;
  std::span<uint8_t> out = ScratchBuffer();
  for (const Target& t : src->targets) {
    const uint8_t pt = t.payload_types[parsed->payload_type];
    if (pt == kNoPayloadType) continue;
    const webrtc::RtpRewrite rw{t.ssrc, pt, t.mid_extension_id, t.mid};
    const size_t len = webrtc::RewriteRtp(packet, *parsed, rw, out.first(out.size() - webrtc::kSrtpMaxTrailer));
    if (len != 0) t.receiver->conn_->SendRtp(out, len);
  }
}

void Room::OnRtcp(Participant& from, ByteView compound) {
  auto packets = webrtc::ParseRtcp(compound);
  if (!packets) return;
  std::shared_lock lock(mu_);
  auto member = members_.find(from.pubkey_);
  if (member == members_.end() || member->second.get() != &from) return;
  Bytes out;
  for (const webrtc::RtcpPacket& p : *packets) {
    if (auto sr = webrtc::ParseSenderReport(p)) {
      // The sender's timing, passed on under each receiver's SSRC for lip sync.
      Source* src = nullptr;
      {
        std::lock_guard plock(from.mu_);
        auto it = from.ssrc_to_source_.find(sr->ssrc);
        if (it != from.ssrc_to_source_.end()) src = from.sources_[it->second].get();
      }
      if (src == nullptr) continue;
      for (const Target& t : src->targets) {
        out.clear();
        webrtc::SenderReport copy = *sr;
        copy.ssrc = t.ssrc;
        webrtc::AppendSenderReport(out, copy);
        const size_t len = out.size();
        out.resize(len + webrtc::kSrtpMaxTrailer);
        t.receiver->conn_->SendRtcp(out, len);
      }
      continue;
    }
    // A receiver asks for a key frame of what it gets on one of its
    // sections: the request goes to that track's sender.
    for (const webrtc::KeyFrameRequest& req : webrtc::ParseKeyFrameRequests(p)) {
      auto slot = std::find_if(from.slots_.begin(), from.slots_.end(),
                               [&](const Slot& s) { return s.used && s.ssrc == req.media_ssrc; });
      if (slot == from.slots_.end() || slot->source == nullptr) continue;
      Participant& sender = *slot->source;
      Source& src = *sender.sources_[slot->source_index];
      uint32_t media = 0;
      {
        std::lock_guard plock(sender.mu_);
        if (!src.ssrcs.empty()) {
          media = src.ssrcs.front();
        } else {
          for (const auto& [ssrc, index] : sender.ssrc_to_source_) {
            if (index == slot->source_index) media = ssrc;
          }
        }
      }
      if (media == 0) continue;
      out.clear();
      const uint32_t self = sender.conn_->RtcpSsrc();
      webrtc::AppendReceiverReport(out, self, {});
      if (req.fir) {
        webrtc::AppendFir(out, self, media, src.fir_sequence.fetch_add(1, std::memory_order_relaxed));
      } else {
        webrtc::AppendPli(out, self, media);
      }
      const size_t len = out.size();
      out.resize(len + webrtc::kSrtpMaxTrailer);
      sender.conn_->SendRtcp(out, len);
    }
  }
}

}  // namespace kestrune::sfu
