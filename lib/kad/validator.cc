#include "lib/kad/validator.h"

namespace kestrune::kad {

Result<const Validator*> NamespacedValidator::Find(std::string_view key) const {
  // "/ns/rest": the namespace lies between the first two slashes.
  if (key.size() < 2 || key[0] != '/') return Error::Msg("invalid record keytype");
  const size_t end = key.find('/', 1);
  if (end == std::string_view::npos) return Error::Msg("invalid record keytype");
  auto it = by_ns_.find(key.substr(1, end - 1));
  if (it == by_ns_.end()) return Error::Msg("invalid record keytype");
  return it->second.get();
}

Status NamespacedValidator::Validate(std::string_view key, ByteView value) const {
  auto v = Find(key);
  if (!v) return v.error();
  return (*v)->Validate(key, value);
}

Result<size_t> NamespacedValidator::Select(std::string_view key, const std::vector<Bytes>& values) const {
  auto v = Find(key);
  if (!v) return v.error();
  return (*v)->Select(key, values);
}

}  // namespace kestrune::kad
