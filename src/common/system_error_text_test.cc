#include "common/system_error_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tokenkeeper {
namespace {

TEST(SystemErrorTextTest, LowerCaseDescriptions) {
  EXPECT_EQ(systemErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(systemErrorText(EACCES), "permission denied");
  EXPECT_EQ(systemErrorText(EEXIST), "file exists");
  EXPECT_EQ(systemErrorText(ENOSPC), "no space left on device");
  EXPECT_EQ(systemErrorText(EROFS), "read-only file system");
  EXPECT_EQ(systemErrorText(ENOTDIR), "not a directory");
  EXPECT_EQ(systemErrorText(EISDIR), "is a directory");
}

}  // namespace
}  // namespace tokenkeeper
