#include "internal/wsapi/validate_send_message.h"

#include <sodium.h>

#include <string>
#include <utility>

#include "internal/crypto/canonical.h"
#include "internal/crypto/digest.h"
#include "internal/homenode/store.h"
#include "lib/json/codec.h"

namespace kestrune::wsapi {
namespace {

using protocol::AcceptReceipt;
using protocol::ClaimReceipt;
using protocol::Envelope;
using protocol::PowToken;
using protocol::QrInviteToken;

bool IsKey(std::string_view text) { return static_cast<bool>(crypto::DecodePublicKey(text)); }

bool IsIdentifier(std::string_view text, size_t len) {
  auto raw = crypto::DecodeKeyText(text);
  return raw && raw->size() == len;
}

// Calls a signing-input builder. Inputs are form-checked before every call;
// a builder that still refuses is treated like a failed form check.
template <class F>
std::optional<Bytes> Build(F&& build) {
  try {
    return build();
  } catch (const crypto::CanonicalError&) {
    return std::nullopt;
  }
}

Status ValidatePow(const ValidatorDeps& deps, const Envelope& env, const PowToken& tok, int64_t now) {
  // The recipient text reaches PowInput unchecked by anything earlier, so a
  // text that is not a key is refused here, with the other binding faults.
  if (tok.from != env.from || tok.to != env.to || !tok.nonce || tok.nonce->size() != 16 || !IsKey(tok.from) ||
      !IsKey(tok.to)) {
    return kErrPowBinding;
  }
  if (tok.ts < now - kPowWindowSeconds || tok.ts > now + kPowWindowSeconds) return kErrPowStale;

  auto input = Build([&] { return crypto::PowInput(tok.from, tok.to, tok.ts, *tok.nonce); });
  if (!input) return kErrPowBinding;
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, input->data(), input->size());
  const int required = deps.required_pow_bits > 0 ? deps.required_pow_bits : kDefaultPowBits;
  if (crypto::LeadingZeroBits(digest) < required) return kErrPowInsufficient;

  if (deps.token_cache->SeenOrMark(PowCacheKey(tok), std::chrono::seconds(kPowWindowSeconds))) return kErrPowReplay;
  return Ok();
}

Status ValidateAcceptReceipt(const ValidatorDeps& deps, const Envelope& env, const AcceptReceipt& r) {
  if (r.receiver != env.to || r.sender != env.from) return kErrReceiptBinding;
  auto receiver = crypto::DecodePublicKey(r.receiver);
  if (!receiver || !r.sig || !IsKey(r.sender)) return kErrReceiptInvalid;
  VerifiedReceipts* verified = deps.verified_receipts;
  if (!verified || !verified->Contains(r.receiver, r.sender, r.issued_at, *r.sig)) {
    auto input = Build([&] { return crypto::AcceptInput(r.sender, r.issued_at); });
    if (!input || !crypto::Verify(*receiver, *input, *r.sig)) return kErrReceiptInvalid;
    if (verified) verified->Add(r.receiver, r.sender, r.issued_at, *r.sig);
  }

  if (deps.revocations == nullptr) return Error::Of(kErrRevocations, "revocations: no revocation store");
  auto revoked = deps.revocations->IsRevoked(r.receiver, r.sender);
  if (!revoked) return Error::Of(kErrRevocations, "revocations: " + revoked.error().Text());
  if (*revoked) return kErrReceiptRevoked;
  return Ok();
}

Status ValidateInviteClaim(const ValidatorDeps& deps, const Envelope& env, const ClaimReceipt& c, int64_t now) {
  if (c.owner != env.to || c.claimer != env.from) return kErrClaimBinding;
  if (!c.node_sig || !IsIdentifier(c.invite_id, 16) || !IsKey(c.owner) || !IsKey(c.claimer)) return kErrClaimInvalid;
  auto input = Build([&] { return crypto::ClaimInput(c.invite_id, c.owner, c.claimer, c.claimed_at); });
  if (!input || !crypto::Verify(deps.node_pub, *input, *c.node_sig)) return kErrClaimInvalid;
  // now - claimed_at > 48h, written so that no value of claimed_at overflows.
  if (c.claimed_at < now - kClaimLifetimeSeconds) return kErrClaimStale;

  const std::string key = "claim|" + c.invite_id + "|" + c.claimer;
  if (deps.token_cache->SeenOrMark(Sha256Sum16(key), std::chrono::seconds(kClaimLifetimeSeconds))) {
    return kErrClaimAlreadyConsumed;
  }
  return Ok();
}

Status ValidateQrInvite(const ValidatorDeps& deps, const Envelope& env, const QrInviteToken& q, int64_t now) {
  if (q.owner != env.to) return kErrQrBinding;
  auto owner = crypto::DecodePublicKey(q.owner);
  if (!owner || !IsIdentifier(q.tid, 8) || !q.sig) return kErrQrInvalid;
  auto input = Build([&] { return crypto::QrInput(q.owner, q.tid, q.expiry); });
  if (!input || !crypto::Verify(*owner, *input, *q.sig)) return kErrQrInvalid;
  if (q.expiry <= now) return kErrQrExpired;

  // The mark lives until the token expires. expiry > now here, so the
  // difference only overflows for a clock before 1970; saturate then.
  int64_t lifetime = 0;
  if (__builtin_sub_overflow(q.expiry, now, &lifetime)) lifetime = INT64_MAX;
  const std::string key = "qr|" + q.owner + "|" + q.tid + "|" + env.from;
  if (deps.token_cache->SeenOrMark(Sha256Sum16(key), std::chrono::seconds(lifetime))) return kErrQrAlreadyConsumed;
  return Ok();
}

// The mailbox key is <to> "/" <class> "/" <ts, 20 characters> "-" <id>;
// with a recipient key of 43 characters, a longer id does not fit.
constexpr size_t kMaxEnvelopeId = homenode::kMaxKeySize - (43 + 1 + 1 + 1 + 20 + 1);

// What a deliver frame adds around the envelope's JSON, at most.
constexpr std::string_view kFrameAround = R"({"envelope":,"is_request":false,"live_only":true})";

// More than the envelope's JSON can be: every text member escaped at six
// characters a byte, the base64 payload as it is, and room for the member
// names and two 20-digit numbers.
size_t EncodedBound(const Envelope& env) {
  const size_t texts = env.id.size() + env.from.size() + env.to.size() + env.kind.size();
  return 6 * texts + (env.payload ? env.payload->Text().size() : 0) + 128;
}

bool IsNotice(std::string_view kind) {
  return kind == protocol::kKindDeliveredNotify || kind == protocol::kKindChannelPostNotify;
}

// Runs every check; on success tells whether the message is a request.
Result<bool> Check(const ValidatorDeps& deps, std::string_view session_key, const protocol::SendMessage& msg) {
  const Envelope& env = msg.envelope;
  if (env.from != session_key) return kErrFromMismatch;
  if (env.from == env.to) return kErrSelfMessage;
  const int present = int{msg.pow.has_value()} + int{msg.accept_receipt.has_value()} +
                      int{msg.invite_claim.has_value()} + int{msg.qr_invite.has_value()};
  if (present == 0) return kErrMissingAuthorization;
  if (present > 1) return kErrMultipleAuthorizations;
  if (auto st = CheckEnvelopeSize(env); !st) return st.error();

  if (deps.token_cache == nullptr || deps.clock == nullptr) return Error::Msg("internal_error");
  const int64_t now = deps.clock->UnixSeconds();
  if (msg.pow) {
    if (auto st = ValidatePow(deps, env, *msg.pow, now); !st) return st.error();
    return true;
  }
  if (msg.accept_receipt) {
    if (auto st = ValidateAcceptReceipt(deps, env, *msg.accept_receipt); !st) return st.error();
    return false;
  }
  if (msg.invite_claim) {
    if (auto st = ValidateInviteClaim(deps, env, *msg.invite_claim, now); !st) return st.error();
    return true;
  }
  if (auto st = ValidateQrInvite(deps, env, *msg.qr_invite, now); !st) return st.error();
  return true;
}

}  // namespace

TokenKey PowCacheKey(const protocol::PowToken& token) {
  std::string buf = "pow|" + token.from + "|" + token.to + "|" + std::to_string(token.ts) + "|";
  if (token.nonce) buf.append(AsText(*token.nonce));
  return Sha256Sum16(buf);
}

Status CheckEnvelopeSize(const Envelope& env) {
  if (env.id.size() > kMaxEnvelopeId) return kErrTooLarge;
  // Only an envelope near the bound is encoded to be measured.
  if (EncodedBound(env) + kFrameAround.size() <= kMaxDeliverFrame) return Ok();
  if (json::Encode(env).size() + kFrameAround.size() > kMaxDeliverFrame) return kErrTooLarge;
  return Ok();
}

Status CheckRelayedEnvelope(const Envelope& env, bool is_request) {
  if (!IsKey(env.from)) return kErrFromInvalid;
  if (!IsKey(env.to)) return kErrToInvalid;
  // A node tells its own user of a delivery or a post, which may be the
  // user's own; a client can never send itself anything.
  if (env.from == env.to && (is_request || !IsNotice(env.kind))) return kErrSelfMessage;
  return CheckEnvelopeSize(env);
}

Result<Verdict> ValidateSendMessage(const ValidatorDeps& deps, std::string_view session_key,
                                    const protocol::SendMessage& msg) {
  auto is_request = Check(deps, session_key, msg);
  if (!is_request) return is_request.error();
  return Verdict{msg.envelope, *is_request};
}

Result<Verdict> ValidateSendMessage(const ValidatorDeps& deps, std::string_view session_key,
                                    protocol::SendMessage&& msg) {
  auto is_request = Check(deps, session_key, msg);
  if (!is_request) return is_request.error();
  return Verdict{std::move(msg.envelope), *is_request};
}

}  // namespace kestrune::wsapi
