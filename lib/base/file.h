#pragma once

#include <string>
#include <sys/types.h>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

namespace kestrune {

// Set on errors whose cause is a missing file or directory.
inline constexpr ErrorId kErrNotExist{"file does not exist"};

// File helpers whose errors read "<op> <path>: <reason>", e.g.
// "open data/node_ed25519.key: permission denied".
Result<Bytes> ReadFile(const std::string& path);
// Creates the file with `mode` when missing; an existing file keeps its mode.
// The data is synced to disk before this returns.
Status WriteFile(const std::string& path, ByteView data, mode_t mode);
// Creates `path` and any missing parents with `mode`; an existing directory
// is fine, an existing non-directory is an error.
Status MkdirAll(const std::string& path, mode_t mode);
// Joins and lexically cleans: JoinPath("./data", "x.key") == "data/x.key".
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace kestrune
