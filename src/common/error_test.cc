#include "common/error.h"

#include <gtest/gtest.h>

namespace tokenkeeper {
namespace {

TEST(ErrorTest, LeafExpandsArgumentsInOnePass) {
  Error e("cannot read the key %s: %d", {"/k%w%s", "7"});
  EXPECT_EQ(e.text(), "cannot read the key /k%w%s: 7");
  EXPECT_EQ(e.cause(), nullptr);
}

TEST(ErrorTest, WrapPutsCauseTextWhereWStands) {
  Error inner("open /k: no such file or directory");
  Error outer = Error::Wrap("cannot read the key %s: %w", inner, {"/k"});
  EXPECT_EQ(outer.text(), "cannot read the key /k: open /k: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), inner.text());
  Error top = Error::Wrap("cannot mint a token: %w", outer);
  EXPECT_EQ(top.cause()->cause()->text(), inner.text());
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<std::string> good(std::string("tok"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), "tok");
  Result<std::string> bad(Error("boom"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "boom");
  Status s;
  EXPECT_TRUE(s.ok());
  s = Error("x");
  EXPECT_FALSE(s.ok());
}

}  // namespace
}  // namespace tokenkeeper
