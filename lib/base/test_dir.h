#pragma once

// Test support: a scratch directory per test, and the permission bits of the
// files a test checks. Header-only, for the unit tests beside the code and the
// integration suites alike; never used by the programs.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kestrune::testing {

// A fresh directory under the temporary directory, removed with everything in
// it by the destructor (kept when KESTRUNE_KEEP_TMP is set, for post-mortems).
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    if (std::getenv("KESTRUNE_KEEP_TMP") != nullptr) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The permission bits of `path`; 0 when it cannot be read.
inline mode_t FileMode(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 07777;
}

}  // namespace kestrune::testing
