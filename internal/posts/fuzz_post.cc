// Post reading and its signature check: any text either reads as a post that
// encodes and reads back to the same record, or fails cleanly; the check
// never fails other than by answering false.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/crypto/documents.h"
#include "internal/posts/store.h"
#include "lib/json/typed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto post = json::ReadTyped<posts::Post>(text);
  if (!post) return 0;
  (void)crypto::VerifyPostSig(text, post->signed_by_pub_key, post->sig_b64);
  auto again = json::ReadTyped<posts::Post>(json::Encode(*post));
  if (!again || json::Encode(*again) != json::Encode(*post)) std::abort();
  return 0;
}
