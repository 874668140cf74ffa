#pragma once

// What `kestrune db check` knows of the node's buckets: for each bucket a
// store writes, a check that one entry decodes as that store reads it back
// and sits under the key the store would give it.

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace kestrune::cli {

// Ok, or why the entry does not decode.
using EntryCheck = Status (*)(std::string_view key, std::string_view value);

// nullptr for a bucket no store of the node writes. Bucket names are unique
// across the node's database files, so the name alone picks the check.
EntryCheck FindEntryCheck(std::string_view bucket);

// Bytes for a terminal: printable ASCII as it is, every other byte as \xNN;
// with `quoted` (text printed between double quotes) `"` and `\` escaped too.
std::string EscapeBytes(std::string_view bytes, bool quoted = true);

}  // namespace kestrune::cli
