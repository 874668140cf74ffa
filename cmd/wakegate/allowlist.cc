#include "cmd/wakegate/allowlist.h"

#include <mutex>
#include <optional>
#include <vector>

#include "lib/base/file.h"
#include "lib/json/codec.h"

namespace kestrune::wakegate {

void Allowlist::Add(std::string key) {
  std::unique_lock lock(mu_);
  keys_.insert(std::move(key));
}

void Allowlist::Remove(std::string_view key) {
  std::unique_lock lock(mu_);
  if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
}

bool Allowlist::Has(std::string_view key) const {
  std::shared_lock lock(mu_);
  return keys_.find(key) != keys_.end();
}

Status LoadAllowlistFile(const std::string& path, Allowlist& allowlist) {
  auto data = ReadFile(path);
  if (!data) return data.error();
  // Optional, so that a file holding null is told apart from an empty array.
  auto keys = json::Decode<std::optional<std::vector<std::string>>>(AsText(*data));
  if (!keys) return keys.error().Wrap(path);
  if (!*keys) return Error::Msg(path + ": value is null, not an array of strings");
  for (auto& key : **keys) allowlist.Add(std::move(key));
  return Ok();
}

}  // namespace kestrune::wakegate
