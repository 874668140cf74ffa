/*
 * Decodes the key and signature texts and hands the raw bytes to Verify, turning each failed step
 * into false. Item documents are first reduced to their canonical form, while snapshots are
 * checked over the text as given.
 */
#include "internal/crypto/documents.h"

#include "internal/crypto/keys.h"
#include "lib/json/value.h"

namespace kestrune::crypto {
namespace {

// The signature's length is left to Verify, which refuses anything but 64 bytes.
bool VerifyBytes(ByteView signed_bytes, std::string_view signer_pub_b64, std::string_view sig_b64) {
  auto sig = Base64UrlDecode(sig_b64);
  if (!sig) return false;
  auto pub = DecodePublicKey(signer_pub_b64);
  if (!pub) return false;
  return Verify(*pub, signed_bytes, *sig);
}

}  // namespace

bool VerifyItemSig(std::string_view document, std::string_view signer_pub_b64, std::string_view sig_b64) {
  // A text without a canonical form is refused before any key is decoded.
  auto canonical = json::ItemCanonicalForm(document);
  if (!canonical) return false;
  return VerifyBytes(AsBytes(*canonical), signer_pub_b64, sig_b64);
}

bool VerifySnapshotSig(std::string_view document, std::string_view admin_pub_b64, std::string_view sig_b64) {
  // Key before signature, as the store's check reads them.
  auto pub = DecodePublicKey(admin_pub_b64);
  if (!pub) return false;
  auto sig = Base64UrlDecode(sig_b64);
  if (!sig) return false;
  return Verify(*pub, AsBytes(document), *sig);
}

}  // namespace kestrune::crypto
