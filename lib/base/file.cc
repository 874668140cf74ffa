/*
 * Reads whole files, replaces them atomically and creates directory trees with plain POSIX calls,
 * returning failures as Error values. A replacement is written and synced under a sibling name,
 * renamed over the target, and then the parent directory is synced. The sibling name is fixed for
 * a given path, so a path should have one writer at a time.
 */
#include "lib/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

namespace kestrune {
namespace {

// Takes the error number as a parameter because cleanup calls may overwrite errno before the
// message is built. ENOENT alone gets the kErrNotExist identity, so callers can test for a missing
// file without reading the text.
Error PathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text = fmt::format("{} {}: {}", op, path, reason);
  return err == ENOENT ? Error::Of(kErrNotExist, std::move(text)) : Error::Msg(std::move(text));
}

std::string TempPath(const std::string& path) { return path + ".tmp"; }

// Writes all of `data` and syncs it; closes `fd` in every case.
Status WriteAllAndSync(int fd, ByteView data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than offered: if 4096 of 10000 are taken, the next round starts
    // at offset 4096 with 5904 left.
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return PathError("write", path, err);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return PathError("sync", path, err);
  }
  // close can still report a write error, so its result counts as part of the write.
  if (::close(fd) != 0) return PathError("close", path, errno);
  return Ok();
}

// Makes a rename in `dir` durable.
Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return PathError("sync", dir, err);
  return Ok();
}

}  // namespace

Result<Bytes> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  Bytes out;
  uint8_t buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    // Zero bytes means end of file, so an empty file yields empty Bytes and no error.
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

void RemoveAtomicWriteLeftover(const std::string& path) { ::unlink(TempPath(path).c_str()); }

Status WriteFileAtomic(const std::string& path, ByteView data, mode_t mode) {
  // The content never sits in a file more open than the final one: the
  // temporary starts at 0600 and takes the old file's mode before any byte is
  // written.
  std::optional<mode_t> keep_mode;
  struct stat sb {};
  // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
  if (::stat(path.c_str(), &sb) == 0) keep_mode = sb.st_mode & 07777;

  const std::string tmp = TempPath(path);
  ::unlink(tmp.c_str());  // a leftover may have any mode; never reuse it
  // O_EXCL makes the open fail if the name has reappeared since the unlink. The mode given here is
  // narrowed by the umask, while the fchmod below sets the old mode exactly.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep_mode ? 0600 : mode);
  if (fd < 0) return PathError("open", tmp, errno);
  if (keep_mode && ::fchmod(fd, *keep_mode) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return PathError("chmod", tmp, err);
  }
  if (auto st = WriteAllAndSync(fd, data, tmp); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", tmp, err);
  }
  // A bare file name has an empty parent path, which stands for the current directory.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return SyncDir(parent.empty() ? "." : parent.string());
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return Ok();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this one.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Recursion ends at an existing directory or at a path with no parent left to make: "a/b/c"
  // tries "a/b", then "a", while "/a" stops because its slash is at 0.
  if (auto slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto st = MkdirAll(trimmed.substr(0, slash), mode); !st) return st;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int err = errno;
    // Lost a race with another creator, or the path is "." or "..".
    if (::stat(trimmed.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return Ok();
    return PathError("mkdir", path, err);
  }
  return Ok();
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return std::filesystem::path(name).lexically_normal().string();
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

}  // namespace kestrune
