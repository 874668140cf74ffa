#pragma once

#include <functional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace kestrune::wakegate {

// The node keys whose wake requests are served, as the exact text a node
// sends in relay_pubkey. Wake requests read it; the admin endpoint changes it
// while the gateway runs.
class Allowlist {
 public:
  void Add(std::string key);
  void Remove(std::string_view key);
  bool Has(std::string_view key) const;

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string, std::less<>> keys_;
};

// Adds every string of the JSON array in the file at `path`; the strings are
// taken as they are. Any other content is an error and adds nothing.
Status LoadAllowlistFile(const std::string& path, Allowlist& allowlist);

}  // namespace kestrune::wakegate
