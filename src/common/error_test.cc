#include "common/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace tokenkeeper {
namespace {

TEST(ErrorTest, LeafExpandsArgumentsInOnePass) {
  Error e("cannot read the key %s: %d", {"/k%w%s", "7"});
  EXPECT_EQ(e.text(), "cannot read the key /k%w%s: 7");
}

TEST(ErrorTest, WrapPutsCauseTextWhereWStands) {
  Error inner("open /k: no such file or directory");
  Error outer = Error::wrap("cannot read the key %s: %w", inner, {"/k"});
  EXPECT_EQ(outer.text(), "cannot read the key /k: open /k: no such file or directory");
  Error top = Error::wrap("cannot mint a token: %w", outer);
  EXPECT_EQ(top.text(),
            "cannot mint a token: cannot read the key /k: open /k: no such file or directory");
  // The wrapped text goes in as it is: a "%s" or "%w" in it is not expanded again.
  Error literal = Error::wrap("%s: %w", Error("a%sb%w"), {"x"});
  EXPECT_EQ(literal.text(), "x: a%sb%w");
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

// Asking for what is not there ends the process with a message that says
// which misuse it was, in debug builds (assert) and release builds alike.
TEST(ErrorDeathTest, AskingForWhatIsNotThereAborts) {
  struct Case {
    const char* name;
    std::function<void()> misuse;
    const char* message;
  } cases[] = {
      {"value of an error",
       [] {
         Result<std::string> r(Error("boom"));
         (void)r.value();
       },
       "Result::value\\(\\) on a Result that holds an error"},
      {"value of a const error",
       [] {
         const Result<std::string> r(Error("boom"));
         (void)r.value();
       },
       "Result::value\\(\\) on a Result that holds an error"},
      {"value of a moved error",
       [] {
         Result<std::string> r(Error("boom"));
         (void)std::move(r).value();
       },
       "Result::value\\(\\) on a Result that holds an error"},
      {"error of a value",
       [] {
         Result<std::string> r(std::string("tok"));
         (void)r.error();
       },
       "Result::error\\(\\) on a Result that holds a value"},
      {"error of an ok status", [] { (void)Status::success().error(); },
       "Status::error\\(\\) on an ok Status"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(c.misuse(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace tokenkeeper
