/*
 * Exercises WriteFileAtomic on a real file system: which mode the result gets, and what is left
 * behind when a step fails.
 */
#include "lib/base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/base/test_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

using testing::FileMode;

class FileTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so no files carry over between them.
  testing::TempDir dir_;
};

TEST_F(FileTest, AtomicWriteCreatesWithModeAndKeepsAnExistingMode) {
  const std::string p = dir_ / "secret";
  // A leftover temporary with a wide mode must not lend it to the new file.
  std::ofstream(p + ".tmp") << "half a key";
  chmod((p + ".tmp").c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(p, AsBytes("first"), 0600));
  EXPECT_EQ(FileMode(p), 0600u);
  EXPECT_EQ(AsText(*ReadFile(p)), "first");
  EXPECT_FALSE(fs::exists(p + ".tmp"));

  chmod(p.c_str(), 0640);
  ASSERT_TRUE(WriteFileAtomic(p, AsBytes("second, longer"), 0600));
  // The 0600 argument applies to new files only; this one existed, so its 0640 stays.
  EXPECT_EQ(FileMode(p), 0640u);
  EXPECT_EQ(AsText(*ReadFile(p)), "second, longer");
}

TEST_F(FileTest, FailedAtomicWriteLeavesNoTemporaryFile) {
  const std::string p = dir_ / "occupied";
  fs::create_directories(p + "/inside");  // rename over a non-empty directory fails
  auto st = WriteFileAtomic(p, AsBytes("data"), 0600);
  ASSERT_FALSE(st);
  // The data was already written and synced by then, so the failing step is the rename, and the
  // error names the temporary.
  EXPECT_TRUE(st.error().Text().starts_with("rename " + p + ".tmp: ")) << st.error().Text();
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  EXPECT_TRUE(fs::is_directory(p + "/inside"));

  auto missing = WriteFileAtomic(dir_ / "no/such/dir/f", AsBytes("data"), 0600);
  ASSERT_FALSE(missing);
  // Opening the temporary fails with ENOENT, which PathError maps to this identity.
  EXPECT_TRUE(missing.error().Is(kErrNotExist));
}

}  // namespace
}  // namespace kestrune
