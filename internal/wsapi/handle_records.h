#pragma once

// Payloads of the channel handle operations. Every member is always written
// unless marked otherwise.

#include <optional>
#include <string>
#include <tuple>

#include "internal/handles/record.h"
#include "lib/json/codec.h"

namespace kestrune::wsapi {

struct RegisterChannelHandleWire {
  handles::ChannelHandleRecord record;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("record", &RegisterChannelHandleWire::record));
};

struct RegisterChannelHandleAckWire {
  std::string handle;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("handle", &RegisterChannelHandleAckWire::handle));
};

struct LookupChannelHandleWire {
  std::string handle;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("handle", &LookupChannelHandleWire::handle));
};

struct LookupChannelHandleResultWire {
  std::string handle;
  bool found = false;
  std::optional<handles::ChannelHandleRecord> record;  // omitted when not found
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("handle", &LookupChannelHandleResultWire::handle),
                      json::Field("found", &LookupChannelHandleResultWire::found),
                      json::Field("record", &LookupChannelHandleResultWire::record, json::kOmitEmpty));
};

struct SubscribeByHandleWire {
  std::string handle;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("handle", &SubscribeByHandleWire::handle));
};

// The error reply of the three operations; `handle` may be empty.
struct HandleErrorWire {
  std::string handle;
  std::string reason;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("handle", &HandleErrorWire::handle), json::Field("reason", &HandleErrorWire::reason));
};

}  // namespace kestrune::wsapi
