#pragma once

// Signature checks of signed JSON documents.
//
// Item documents (channel posts and comments) carry their signature inside as
// `sig_b64`; it covers the sorted-key encoding of the document without that
// top-level member (json::ItemCanonicalForm). Snapshot documents (channel and
// group state) travel beside their signature, which covers the text's exact
// bytes. In both, `sig_b64` and the signer key are unpadded base64url texts.
// Every failure (unparsable text, bad key or signature text, wrong lengths,
// wrong signature) reads as "invalid"; the stores report it as "bad_sig".

#include <string_view>

namespace kestrune::crypto {

bool VerifyItemSig(std::string_view document, std::string_view signer_pub_b64, std::string_view sig_b64);
inline bool VerifyPostSig(std::string_view document, std::string_view signer_pub_b64, std::string_view sig_b64) {
  return VerifyItemSig(document, signer_pub_b64, sig_b64);
}
inline bool VerifyCommentSig(std::string_view document, std::string_view signer_pub_b64, std::string_view sig_b64) {
  return VerifyItemSig(document, signer_pub_b64, sig_b64);
}

bool VerifySnapshotSig(std::string_view document, std::string_view admin_pub_b64, std::string_view sig_b64);

}  // namespace kestrune::crypto
