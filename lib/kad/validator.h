#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

// Which values the DHT accepts and which of several values for one key wins.
namespace kestrune::kad {

class Validator {
 public:
  virtual ~Validator() = default;
  // Ok when `value` may be stored, served and forwarded under `key`.
  virtual Status Validate(std::string_view key, ByteView value) const = 0;
  // The index of the best of `values` (all for `key`). Does not validate.
  virtual Result<size_t> Select(std::string_view key, const std::vector<Bytes>& values) const = 0;
};

// Keys are "/<namespace>/<rest>"; each namespace has its validator. A key
// without a namespace, or of a namespace nobody registered, is refused.
class NamespacedValidator final : public Validator {
 public:
  void Add(std::string ns, std::shared_ptr<const Validator> v) { by_ns_[std::move(ns)] = std::move(v); }
  Status Validate(std::string_view key, ByteView value) const override;
  Result<size_t> Select(std::string_view key, const std::vector<Bytes>& values) const override;

 private:
  Result<const Validator*> Find(std::string_view key) const;
  std::map<std::string, std::shared_ptr<const Validator>, std::less<>> by_ns_;
};

}  // namespace kestrune::kad
