/*
 * Turns client requests to publish or withdraw a revocation into store calls and returns the
 * single reply frame for each. Both operations decode the payload, then require the named revoker
 * to be the session's own key, and only then touch the store. The dispatch rows at the end bind
 * these methods to their frame types through the handler held in SessionDeps.
 */
#include "internal/wsapi/handler_revocation.h"

#include "internal/protocol/errors.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "internal/revocations/store.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/handler.h"
#include "lib/kv/kv.h"

namespace kestrune::wsapi {

std::string RevocationHandler::Publish(std::string_view payload, std::string_view session_key) {
  auto req = protocol::DecodePayload<protocol::PublishRevocationRequest>(payload);
  if (!req) return protocol::ErrorReasonFrame("invalid_payload");
  if (req->revoker != session_key) return protocol::ErrorReasonFrame("revoker_mismatch");
  // An absent signature is passed on as an empty view, so the store's own verdict covers both a
  // missing and a wrong one.
  auto st = store_->Publish(req->revoker, req->sender, req->sig ? ByteView(*req->sig) : ByteView());
  if (st) return protocol::EncodeFrame("revocation_ack");
  if (st.error().Is(revocations::kErrInvalidSignature)) return protocol::ErrorReasonFrame("invalid_signature");
  if (st.error().Is(kv::kErrStorageFull)) return protocol::ErrorReasonFrame("storage_full");
  return protocol::ErrorReasonFrame("internal_error");
}

std::string RevocationHandler::Unpublish(std::string_view payload, std::string_view session_key) {
  auto req = protocol::DecodePayload<protocol::UnpublishRevocationRequest>(payload);
  if (!req) return protocol::ErrorReasonFrame("invalid_payload");
  if (req->revoker != session_key) return protocol::ErrorReasonFrame("revoker_mismatch");
  // Unblock has no refusals to tell apart here, so any failure is internal_error.
  if (!store_->Unblock(req->revoker, req->sender)) return protocol::ErrorReasonFrame("internal_error");
  return protocol::EncodeFrame("unrevocation_ack");
}

namespace {

constexpr DispatchRow kRows[] = {
    {"publish_revocation", &ReplyFromHandler<&SessionDeps::revocations, &RevocationHandler::Publish>},
    {"unpublish_revocation", &ReplyFromHandler<&SessionDeps::revocations, &RevocationHandler::Unpublish>},
};

}  // namespace

std::span<const DispatchRow> RevocationOperations() { return kRows; }

}  // namespace kestrune::wsapi
