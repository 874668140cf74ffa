// Comment reading and its signature check: any text either reads as a comment that
// encodes and reads back to the same record, or fails cleanly; the check
// never fails other than by answering false.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/crypto/documents.h"
#include "internal/comments/store.h"
#include "lib/json/typed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::ReadTyped<comments::Comment>(text);
  if (!doc) return 0;
  (void)crypto::VerifyCommentSig(text, doc->signed_by_pub_key, doc->sig_b64);
  auto again = json::ReadTyped<comments::Comment>(json::Encode(*doc));
  if (!again || json::Encode(*again) != json::Encode(*doc)) std::abort();
  return 0;
}
