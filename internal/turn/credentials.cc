#include "internal/turn/credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include <fmt/format.h>

namespace kestrune::turn {

std::string ComputePassword(ByteView secret, std::string_view username) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest, &len);
  return Base64StdEncode(ByteView(digest, len));
}

bool ValidateUsername(std::string_view username, int64_t now_unix) {
  const size_t colon = username.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view expiry_text = username.substr(0, colon);
  const std::string_view rest = username.substr(colon + 1);
  int64_t expiry = 0;
  const char* first = expiry_text.data();
  const char* last = first + expiry_text.size();
  // An optional sign, then digits only (from_chars takes no '+').
  if (!expiry_text.empty() && expiry_text.front() == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, expiry);
  if (ec != std::errc() || end != last || first == last) return false;
  return expiry > now_unix && !rest.empty();
}

std::string_view CredentialKey(std::string_view username) {
  const size_t colon = username.find(':');
  return colon == std::string_view::npos ? username : username.substr(colon + 1);
}

std::optional<std::string> PasswordFor(ByteView secret, std::string_view username, int64_t now_unix) {
  if (!ValidateUsername(username, now_unix)) return std::nullopt;
  return ComputePassword(secret, username);
}

Credential Issue(ByteView secret, std::string_view pubkey, int64_t now_unix) {
  Credential c;
  c.username = fmt::format("{}:{}", now_unix + kCredentialTtlSeconds, pubkey);
  c.password = ComputePassword(secret, c.username);
  return c;
}

}  // namespace kestrune::turn
