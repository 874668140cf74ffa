#pragma once

// The stored values of the media store (layout in store.h), shared with the
// operator tool's check of a database file.

#include <cstdint>
#include <string>
#include <tuple>

#include "lib/json/codec.h"

namespace kestrune::media {

// An entry as read back: the ciphertext stays a view of the stored text.
struct EntryView {
  std::string uploader_pub;
  json::StringRef ciphertext;
  int64_t ts_uploaded = 0;
  int64_t size_bytes = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("uploader_pub", &EntryView::uploader_pub), json::Field("ciphertext", &EntryView::ciphertext),
      json::Field("ts_uploaded", &EntryView::ts_uploaded), json::Field("size_bytes", &EntryView::size_bytes));
};

struct QuotaWire {
  int64_t used_bytes = 0;
  int64_t count = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("used_bytes", &QuotaWire::used_bytes), json::Field("count", &QuotaWire::count));
};

}  // namespace kestrune::media
