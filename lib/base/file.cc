#include "lib/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace kestrune {
namespace {

Error PathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text = fmt::format("{} {}: {}", op, path, reason);
  return err == ENOENT ? Error::Of(kErrNotExist, std::move(text)) : Error::Msg(std::move(text));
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
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Status WriteFile(const std::string& path, ByteView data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  size_t off = 0;
  while (off < data.size()) {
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
  if (::close(fd) != 0) return PathError("close", path, errno);
  return Ok();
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
