#pragma once

// The stored value of a subscription (layout in store.h), shared with the
// operator tool's check of a database file.

#include <cstdint>
#include <tuple>

#include "lib/json/codec.h"

namespace kestrune::channelsubs {

struct SubRecord {
  int64_t subscribed_at_ms = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("subscribed_at_ms", &SubRecord::subscribed_at_ms));
};

}  // namespace kestrune::channelsubs
