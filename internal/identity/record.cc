/*
 * Builds the two texts a user record is signed and worked over, and checks a record against both.
 * Verification rebuilds them from the record's own fields, so a changed layout would reject
 * records signed before.
 */
#include "internal/identity/record.h"

#include <fmt/format.h>

#include "internal/crypto/keys.h"
#include "internal/handles/record.h"

namespace kestrune::identity {

std::string SigningPayload(const protocol::UserRecord& r) {
  return fmt::format("{}|{}|{}|{}|{}|{}", r.username, r.pubkey, r.x25519_pub, r.ts, int{r.pow_difficulty},
                     r.pow_nonce);
}

std::string PowPayload(const protocol::UserRecord& r) { return fmt::format("{}|{}|{}", r.username, r.pubkey, r.ts); }

Status VerifyRecord(const protocol::UserRecord& r) {
  auto pub = crypto::DecodePublicKey(r.pubkey);
  if (!pub) return pub.error().Wrap("invalid pubkey");
  if (!r.sig || !crypto::Verify(*pub, AsBytes(SigningPayload(r)), *r.sig)) {
    return Error::Msg("signature verification failed");
  }
  // The work check below measures the nonce against the record's own claim, so without this floor
  // a signer could claim 0 and do no work.
  if (r.pow_difficulty < kMinPowDifficulty) {
    return Error::Msg(fmt::format("pow difficulty {} < min {}", int{r.pow_difficulty}, kMinPowDifficulty));
  }
  auto nonce = Base64UrlDecode(r.pow_nonce);
  if (!nonce) return nonce.error().Wrap("bad pow nonce");
  if (!handles::CheckPOW(AsBytes(PowPayload(r)), *nonce, r.pow_difficulty)) return Error::Msg("pow check failed");
  return Ok();
}

}  // namespace kestrune::identity
