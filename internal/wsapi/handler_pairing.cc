// Device pairing: pairing_begin, pairing_join, pairing_relay, pairing_cancel.
// The node relays the two devices' opaque messages between their
// connections and keeps nothing on disk.
#include <optional>
#include <string>

#include "internal/pairing/store.h"
#include "internal/protocol/errors.h"
#include "internal/protocol/frame.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/handler.h"
#include "lib/json/codec.h"

namespace kestrune::wsapi {
namespace {

// pairing_begin, pairing_join, pairing_cancel, and pairing_peer_joined.
struct PairingSessionWire {
  std::string session_id;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("session_id", &PairingSessionWire::session_id));
};

struct PairingRelayWire {
  std::string session_id;
  Bytes nonce;
  Bytes ciphertext;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("session_id", &PairingRelayWire::session_id),
                                                      json::Field("nonce", &PairingRelayWire::nonce),
                                                      json::Field("ciphertext", &PairingRelayWire::ciphertext));
};

// Leaves out session_id, so the receiving device gets only the nonce and ciphertext.
struct PairingDeliverWire {
  Bytes nonce;
  Bytes ciphertext;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("nonce", &PairingDeliverWire::nonce),
                                                      json::Field("ciphertext", &PairingDeliverWire::ciphertext));
};

// 32 lower-case hexadecimal characters.
bool ValidSessionId(std::string_view id) {
  // With the length fixed and upper case refused, an id has just one accepted spelling: "AB..."
  // cannot stand for the session "ab...".
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The handle is weak, so a stored pairing session does not keep a closed connection alive; WriteTo
// finds out when it locks the handle.
pairing::Conn Self(Session& s) { return std::weak_ptr<router::ConnWriter>(s.ConnPtr()); }

// Queues `frame` on the other party's connection; false when it is gone or
// refused it.
bool WriteTo(const pairing::Conn& to, std::string frame) {
  // The locked pointer keeps the connection alive for the length of the write.
  auto conn = to.lock();
  return conn && conn->WriteMessage(std::move(frame));
}

asio::awaitable<void> ReplyAck(Session& s) {
  std::string frame = protocol::EncodeFrame("ack");
  co_await s.Reply(std::move(frame));
}

// The checks every operation but cancel starts with; a reason on failure.
template <class Wire>
std::optional<std::string_view> Precheck(Session& s, std::optional<Wire>& req, std::string_view payload) {
  // Success promises the caller that req is filled with a well-formed id and that Config().pairing
  // is not null, so callers dereference both without another check. The reasons are string
  // literals, so the returned view stays valid across the caller's co_await.
  auto decoded = protocol::DecodePayload<Wire>(payload);
  if (!decoded) return "invalid_payload";
  req = std::move(*decoded);
  if (!ValidSessionId(req->session_id)) return "invalid_session_id";
  if (s.Config().pairing == nullptr) return "pairing_unavailable";
  return std::nullopt;
}

asio::awaitable<void> PairingBegin(Session& s, std::string_view payload) {
  std::optional<PairingSessionWire> req;
  if (auto refused = Precheck(s, req, payload)) {
    co_await s.WriteError(*refused);
    co_return;
  }
  // Records this connection as the initiator under an id the client chose; the second device has
  // to join with the same id.
  Status created = s.Config().pairing->Create(req->session_id, s.Key(), Self(s));
  if (!created) {
    // Every failure other than the session limit is reported as already_exists.
    const std::string_view reason =
        created.error().Is(pairing::kErrTooManySessions) ? "too_many_sessions" : "already_exists";
    co_await s.WriteError(reason);
    co_return;
  }
  co_await ReplyAck(s);
}

asio::awaitable<void> PairingJoin(Session& s, std::string_view payload) {
  std::optional<PairingSessionWire> req;
  if (auto refused = Precheck(s, req, payload)) {
    co_await s.WriteError(*refused);
    co_return;
  }
  pairing::Store& store = *s.Config().pairing;
  auto initiator = store.Join(req->session_id, s.ClientAddr(), Self(s));
  if (!initiator) {
    const std::string_view reason = initiator.error().Is(pairing::kErrRateLimited) ? "rate_limited" : "not_found";
    co_await s.WriteError(reason);
    co_return;
  }
  // The initiator is told before the joiner is acknowledged, so an ack means the notice was
  // queued. If it cannot be, the session is deleted and a later join with this id finds nothing
  // until it is begun again.
  if (!WriteTo(*initiator, protocol::EncodeFrame("pairing_peer_joined", PairingSessionWire{req->session_id}))) {
    store.Delete(req->session_id);
    co_await s.WriteError("initiator_gone");
    co_return;
  }
  co_await ReplyAck(s);
}

asio::awaitable<void> PairingRelay(Session& s, std::string_view payload) {
  std::optional<PairingRelayWire> req;
  if (auto refused = Precheck(s, req, payload)) {
    co_await s.WriteError(*refused);
    co_return;
  }
  pairing::Store& store = *s.Config().pairing;
  auto session = store.Lookup(req->session_id);
  if (!session) {
    co_await s.WriteError("not_found");
    co_return;
  }
  const pairing::Conn self = Self(s);
  pairing::Conn to;
  // The sender's role comes from its connection, not its key: a device that reconnects is
  // not_member even with the same key. The message then goes to the opposite party.
  if (pairing::SameConn(self, session->initiator)) {
    // The initiator may send before anyone has joined; the session is kept, so it can try again
    // after pairing_peer_joined.
    if (!session->has_target) {
      co_await s.WriteError("no_target");
      co_return;
    }
    to = session->target;
  } else if (session->has_target && pairing::SameConn(self, session->target)) {
    to = session->initiator;
  } else {
    co_await s.WriteError("not_member");
    co_return;
  }
  // Only nonce and ciphertext are moved out of req; session_id must stay intact for the Delete
  // below.
  std::string frame =
      protocol::EncodeFrame("pairing_deliver", PairingDeliverWire{std::move(req->nonce), std::move(req->ciphertext)});
  // One failed write ends the whole session, so a further relay from this side gets not_found
  // rather than peer_gone.
  if (!WriteTo(to, std::move(frame))) {
    store.Delete(req->session_id);
    co_await s.WriteError("peer_gone");
    co_return;
  }
  // The ack says the message was queued for the peer, not that the peer has read it.
  co_await ReplyAck(s);
}

// Never answers.
asio::awaitable<void> PairingCancel(Session& s, std::string_view payload) {
  // Precheck is not used because its reasons are meant to be written back. A malformed id needs no
  // check of its own: pairing_begin refuses such ids, so the lookup finds no session.
  auto req = protocol::DecodePayload<PairingSessionWire>(payload);
  pairing::Store* store = s.Config().pairing;
  if (!req || store == nullptr) co_return;
  auto session = store->Lookup(req->session_id);
  if (!session) co_return;
  const pairing::Conn self = Self(s);
  const bool initiator = pairing::SameConn(self, session->initiator);
  const bool target = session->has_target && pairing::SameConn(self, session->target);
  // A connection that is neither party cannot end the session, even if it knows the id.
  if (!initiator && !target) co_return;
  // Only the other side is notified, and an initiator cancelling before a join has nobody to tell.
  // The write results are dropped because the session is deleted either way.
  if (initiator && session->has_target) (void)WriteTo(session->target, protocol::ErrorReasonFrame("peer_cancelled"));
  if (target) (void)WriteTo(session->initiator, protocol::ErrorReasonFrame("peer_cancelled"));
  store->Delete(req->session_id);
}

constexpr DispatchRow kRows[] = {
    {"pairing_begin", &PairingBegin},
    {"pairing_join", &PairingJoin},
    {"pairing_relay", &PairingRelay},
    {"pairing_cancel", &PairingCancel},
};

}  // namespace

// The span points at a constant array with static storage, so callers may keep it.
std::span<const DispatchRow> PairingOperations() { return kRows; }

}  // namespace kestrune::wsapi
