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
// Replaces the file's content so that a crash at any moment leaves either the
// old or the new content whole: the data goes to "<path>.tmp", is synced,
// renamed over `path`, and the directory is synced. A new file gets `mode`;
// an existing file keeps its mode. On failure the temporary file is removed
// and `path` is untouched.
Status WriteFileAtomic(const std::string& path, ByteView data, mode_t mode);
// Removes the temporary file a WriteFileAtomic cut short by a crash may have
// left beside `path`; readers of such files call it before reading.
void RemoveAtomicWriteLeftover(const std::string& path);
// Creates `path` and any missing parents with `mode`; an existing directory
// is fine, an existing non-directory is an error.
Status MkdirAll(const std::string& path, mode_t mode);
// Joins and lexically cleans: JoinPath("./data", "x.key") == "data/x.key".
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace kestrune
