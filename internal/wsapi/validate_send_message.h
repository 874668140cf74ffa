#pragma once

// The send check: binds a direct-message envelope to the authenticated
// sender and requires exactly one first-contact authorization, telling
// whether the message is a first-contact request.
//
//   authorization    request  replay mark
//   pow              yes      1 hour      sha256("pow|" from "|" to "|" ts "|" nonce)[:16]
//   accept_receipt   no       none        (valid until the receiver revokes the sender)
//   invite_claim     yes      48 hours    sha256("claim|" invite_id "|" claimer)[:16]
//   qr_invite        yes      to expiry   sha256("qr|" owner "|" tid "|" envelope from)[:16]
//
// Refusals are errors whose text is the reason word sent to the client. A
// token is marked only after every other check on it has passed.

#include <cstdint>
#include <string_view>

#include "internal/crypto/keys.h"
#include "internal/protocol/records.h"
#include "internal/revocations/store.h"
#include "internal/wsapi/used_token_cache.h"
#include "internal/wsapi/verified_receipts.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace kestrune::wsapi {

inline constexpr ErrorId kErrFromMismatch{"from_mismatch"};
inline constexpr ErrorId kErrSelfMessage{"self_message"};
inline constexpr ErrorId kErrMissingAuthorization{"missing_authorization"};
inline constexpr ErrorId kErrMultipleAuthorizations{"multiple_authorizations"};
inline constexpr ErrorId kErrPowBinding{"pow_binding"};
inline constexpr ErrorId kErrPowStale{"pow_stale"};
inline constexpr ErrorId kErrPowInsufficient{"pow_insufficient"};
inline constexpr ErrorId kErrPowReplay{"pow_replay"};
inline constexpr ErrorId kErrReceiptBinding{"receipt_binding"};
inline constexpr ErrorId kErrReceiptInvalid{"receipt_invalid"};
inline constexpr ErrorId kErrReceiptRevoked{"receipt_revoked"};
inline constexpr ErrorId kErrClaimBinding{"claim_binding"};
inline constexpr ErrorId kErrClaimInvalid{"claim_invalid"};
inline constexpr ErrorId kErrClaimStale{"claim_stale"};
inline constexpr ErrorId kErrClaimAlreadyConsumed{"claim_already_consumed"};
inline constexpr ErrorId kErrQrBinding{"qr_binding"};
inline constexpr ErrorId kErrQrInvalid{"qr_invalid"};
inline constexpr ErrorId kErrQrExpired{"qr_expired"};
inline constexpr ErrorId kErrQrAlreadyConsumed{"qr_already_consumed"};
// A revocation store failure reads "revocations: <cause>" with this identity.
inline constexpr ErrorId kErrRevocations{"revocations"};
// An envelope no node could carry to another or keep in a mailbox.
inline constexpr ErrorId kErrTooLarge{"too_large"};
// Only for envelopes handed over by another node (CheckRelayedEnvelope).
inline constexpr ErrorId kErrFromInvalid{"from_invalid"};
inline constexpr ErrorId kErrToInvalid{"to_invalid"};

// The longest deliver frame a node reads from another (the node's wiring
// checks that the federation agrees).
inline constexpr size_t kMaxDeliverFrame = size_t{16} << 20;

inline constexpr int kDefaultPowBits = 18;
inline constexpr int64_t kPowWindowSeconds = 3600;
inline constexpr int64_t kClaimLifetimeSeconds = 172800;

// Built once at start-up, read-only afterwards, shared by every session.
struct ValidatorDeps {
  crypto::PublicKey node_pub{};  // claim receipts must carry this key's signature
  UsedTokenCache* token_cache = nullptr;
  revocations::Lookup* revocations = nullptr;
  const Clock* clock = nullptr;
  int required_pow_bits = 0;  // 0 or below: kDefaultPowBits
  // Accept receipts already verified; null verifies every receipt.
  VerifiedReceipts* verified_receipts = nullptr;
};

struct Verdict {
  protocol::Envelope envelope;
  bool is_request = false;
};

Result<Verdict> ValidateSendMessage(const ValidatorDeps& deps, std::string_view session_key,
                                    const protocol::SendMessage& msg);
// Same check; moves the envelope (which may be tens of MiB) into the verdict
// instead of copying it; on a refusal `msg` is left untouched.
Result<Verdict> ValidateSendMessage(const ValidatorDeps& deps, std::string_view session_key,
                                    protocol::SendMessage&& msg);

TokenKey PowCacheKey(const protocol::PowToken& token);

// Whether any node can carry the envelope to another and keep it: its
// deliver frame within kMaxDeliverFrame, its id short enough for a mailbox
// key; "too_large" otherwise. Every send passes it, after the count of
// authorizations and before the one present is checked (so a refusal
// consumes no token).
Status CheckEnvelopeSize(const protocol::Envelope& env);

// The checks a send passed that need nothing of the sending node's state,
// for an envelope another node hands over: `from` and `to` are key texts
// ("from_invalid", "to_invalid"), not the same key ("self_message") unless
// it is a notice a node wrote for its own user (delivered_notify,
// channel_post_notify: never a request), and CheckEnvelopeSize. The rest
// cannot be repeated: the session's key and the first-contact
// authorization (proof of work, receipt, claim, QR token) stay at the
// sending node, notices carry none, and replay marks and time windows are
// the sender's (a copy retried for days, or stored at several homes, comes
// again legitimately).
Status CheckRelayedEnvelope(const protocol::Envelope& env, bool is_request);

}  // namespace kestrune::wsapi
