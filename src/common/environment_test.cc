#include "common/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tokenkeeper {
namespace {

TEST(EnvironmentTest, EmptyCountsAsUnset) {
  setenv("TK_TEST_SET", " ", 1);
  setenv("TK_TEST_EMPTY", "", 1);
  unsetenv("TK_TEST_UNSET");
  EXPECT_EQ(environmentValue("TK_TEST_SET", "fb"), " ");
  EXPECT_EQ(environmentValue("TK_TEST_EMPTY", "fb"), "fb");
  EXPECT_EQ(environmentValue("TK_TEST_UNSET", "fb"), "fb");
}

}  // namespace
}  // namespace tokenkeeper
