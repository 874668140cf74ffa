/*
 * Handles publishing, claiming and cancelling invites for an authenticated session. Each handler
 * decodes its payload, calls the invite store and turns the outcome into one reply frame, which it
 * returns as a string instead of sending it. Publish and Claim first compare the identity in the
 * request with the session key, while Cancel passes the session key on for the store to judge. The
 * table at the end ties the message types to these methods through the session's invites
 * dependency.
 */
#include "internal/wsapi/handler_invite.h"

#include "internal/invites/store.h"
#include "internal/protocol/errors.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/handler.h"
#include "lib/kv/kv.h"

namespace kestrune::wsapi {

std::string InviteHandler::Publish(std::string_view payload, std::string_view session_key) {
  auto req = protocol::DecodePayload<protocol::PublishInviteRequest>(payload);
  if (!req) return protocol::ErrorReasonFrame("invalid_payload");
  // Settled before the store is touched, so a session can publish only invites it owns. The store
  // still checks the signature.
  if (req->descriptor.owner != session_key) return protocol::ErrorReasonFrame("foreign_owner");
  auto st = store_->Publish(req->descriptor);
  if (st) return protocol::EncodeFrame("invite_published");
  if (st.error().Is(invites::kErrExists)) return protocol::ErrorReasonFrame("invite_exists");
  if (st.error().Is(invites::kErrInvalidSignature)) return protocol::ErrorReasonFrame("invalid_signature");
  if (st.error().Is(kv::kErrStorageFull)) return protocol::ErrorReasonFrame("storage_full");
  // Errors not matched above share one general reason, so the client learns nothing more about
  // them.
  return protocol::ErrorReasonFrame("internal_error");
}

std::string InviteHandler::Claim(std::string_view payload, std::string_view session_key) {
  auto req = protocol::DecodePayload<protocol::ClaimInviteRequest>(payload);
  if (!req) return protocol::ErrorReasonFrame("invalid_payload");
  if (req->claimer != session_key) return protocol::ErrorReasonFrame("claimer_mismatch");
  auto receipt = store_->Claim(req->invite_id, req->claimer);
  // Unlike the other two success frames, this one carries data: the receipt the store returned.
  if (receipt) return protocol::EncodeFrame("invite_claimed", *receipt);
  const Error& e = receipt.error();
  if (e.Is(invites::kErrNotFound)) return protocol::ErrorReasonFrame("not_found");
  if (e.Is(invites::kErrExpired)) return protocol::ErrorReasonFrame("expired");
  if (e.Is(invites::kErrAlreadyClaimed)) return protocol::ErrorReasonFrame("already_claimed");
  return protocol::ErrorReasonFrame("internal_error");
}

std::string InviteHandler::Cancel(std::string_view payload, std::string_view session_key) {
  auto req = protocol::DecodePayload<protocol::CancelInviteRequest>(payload);
  if (!req) return protocol::ErrorReasonFrame("invalid_payload");
  // The request names just the invite. Ownership is decided in the store, which knows the invite's
  // owner, and comes back as kErrNotOwner.
  auto st = store_->Cancel(req->invite_id, session_key);
  if (st) return protocol::EncodeFrame("invite_cancelled");
  if (st.error().Is(invites::kErrNotFound)) return protocol::ErrorReasonFrame("not_found");
  if (st.error().Is(invites::kErrNotOwner)) return protocol::ErrorReasonFrame("not_owner");
  return protocol::ErrorReasonFrame("internal_error");
}

namespace {

constexpr DispatchRow kRows[] = {
    {"publish_invite", &ReplyFromHandler<&SessionDeps::invites, &InviteHandler::Publish>},
    {"cancel_invite", &ReplyFromHandler<&SessionDeps::invites, &InviteHandler::Cancel>},
    {"claim_invite", &ReplyFromHandler<&SessionDeps::invites, &InviteHandler::Claim>},
};

}  // namespace

// The span points at a table with static storage, so it stays valid for the life of the program.
std::span<const DispatchRow> InviteOperations() { return kRows; }

}  // namespace kestrune::wsapi
