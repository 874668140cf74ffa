#pragma once

// The channel handles registered on this node, which it republishes into the
// DHT. Bucket "handles_channel" in the channel database:
//   key <handle>   value the record's JSON as encoded
//
// A handle belongs to the creator key that first registered it here: that
// creator may point it at another of its channels, nobody else may take it.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/handles/record.h"
#include "lib/base/error.h"
#include "lib/kv/kv.h"

namespace kestrune::handles {

inline constexpr std::string_view kChannelHandleBucket = "handles_channel";

// Put of a handle stored under another creator key.
inline constexpr ErrorId kErrHandleTaken{"handle_taken"};

class ChannelHandleStore {
 public:
  // Creates the bucket when missing ("handles: create bucket: <cause>").
  // `db` must outlive the store.
  static Result<std::unique_ptr<ChannelHandleStore>> New(kv::Db& db);

  // Verifies the record ("handles: put verify: <cause>", keeping the cause's
  // identity) and stores it under its handle, replacing a record of the same
  // creator whatever its channel; a stored record of another creator refuses
  // it (kErrHandleTaken). A stored value that no longer decodes is replaced.
  Status Put(const ChannelHandleRecord& record);
  // nullopt: not stored. A value that does not decode: "handles: get
  // \"<handle>\": <cause>".
  Result<std::optional<ChannelHandleRecord>> Get(std::string_view handle);
  // Every stored record in handle order; values that do not decode are
  // logged and skipped.
  Result<std::vector<ChannelHandleRecord>> ListAll();

 private:
  explicit ChannelHandleStore(kv::Db& db) : db_(db) {}
  kv::Db& db_;
};

}  // namespace kestrune::handles
