/*
 * Checks quoting and the command-line rules against tables of inputs and exact results. The parser
 * tests share a fixture that clears the settings' environment variables, then has makeFlags fill
 * the config and bind the flags to it before parseFlags writes into the same fields. Flag values
 * are therefore checked in the config, while the returned result tells run, help or error.
 */
#include "main/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tokenkeeper::settings {
namespace {

TEST(QuoteTest, EscapesLikePercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"openid", R"("openid")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// A parse's outcome as one value, so that a table can name it.
enum class Outcome { kRun, kHelp, kError };
Outcome outcomeOf(const Result<CommandLine>& r) {
  if (!r.ok()) return Outcome::kError;
  return r.value() == CommandLine::kHelp ? Outcome::kHelp : Outcome::kRun;
}

class ParseFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"TOKEN_URL", "ISSUER", "USER_ID", "KEY_ID", "KEY_FILE", "SCOPE", "OUT"}) {
      unsetenv(k);
    }
  }
  Result<CommandLine> parse(const std::vector<std::string>& args) {
    // Rebuilding the flags resets the config from the environment, so no value survives from an
    // earlier parse in the same test.
    flags_ = makeFlags(c_);
    return parseFlags(args, flags_);
  }
  bool runsWith(const std::vector<std::string>& args) {
    Result<CommandLine> o = parse(args);
    return o.ok() && o.value() == CommandLine::kRun;
  }
  // Declared before flags_, whose entries point into it, so that it is destroyed after them.
  config c_;
  std::vector<Flag> flags_;
};

// A flag without "=" takes the next argument even if that looks like a flag, so "-out -scope"
// stores "-scope"; "-out=a=b" splits at the first "=" only. In the last row "run" ends the flags,
// so "-h" is never seen.
TEST_F(ParseFlagsTest, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string wantOut;
  } cases[] = {
      {{"-out=/t"}, "/t"},
      {{"--out=/t"}, "/t"},
      {{"-out", "/t"}, "/t"},
      {{"--out", "/t"}, "/t"},
      {{"-out=a=b"}, "a=b"},
      {{"-out", "-scope"}, "-scope"},
      {{"-out", ""}, ""},
      {{"-out="}, ""},
      {{"-out", "/a", "-out", "/b"}, "/b"},
      {{"-out", "/a", "--", "-out", "/b"}, "/a"},
      {{"-out", "/a", "run", "-out", "/b"}, "/a"},
      {{"-out", "/a", "", "-out", "/b"}, "/a"},
      {{"-out", "/a", "-", "-out", "/b"}, "/a"},
      {{"run", "-h"}, ""},
  };
  for (const Case& c : cases) {
    Result<CommandLine> o = parse(c.args);
    ASSERT_TRUE(o.ok()) << c.args[0];
    EXPECT_EQ(o.value(), CommandLine::kRun) << c.args[0];
    EXPECT_EQ(c_.outPath, c.wantOut) << c.args[0];
  }
}

TEST_F(ParseFlagsTest, FlagOverridesEnvironmentAndEmptyValueEmpties) {
  // An empty variable counts as unset and gives the fallback, whereas an empty flag value below is
  // kept as empty.
  setenv("SCOPE", "", 1);
  EXPECT_TRUE(runsWith({}));
  EXPECT_EQ(c_.scope, "openid");
  setenv("SCOPE", "env-scope", 1);
  setenv("OUT", "/env", 1);
  EXPECT_TRUE(runsWith({"-scope="}));
  EXPECT_EQ(c_.scope, "");
  EXPECT_EQ(c_.outPath, "/env");
  EXPECT_TRUE(runsWith({"-out", "/flag"}));
  EXPECT_EQ(c_.outPath, "/flag");
  // The recorded default stays the environment's value.
  EXPECT_EQ(flags_[6].defaultValue, "/env");
  unsetenv("SCOPE");
  unsetenv("OUT");
}

// Arguments are judged left to right, so help before "-bogus" wins and "-bogus" before "-h" fails.
// An unknown flag is reported with one hyphen and without its value; bad syntax repeats the
// argument whole.
TEST_F(ParseFlagsTest, FailuresAndHelp) {
  struct Case {
    std::vector<std::string> args;
    Outcome kind;
    std::string message;
  } cases[] = {
      {{"-h"}, Outcome::kHelp, ""},
      {{"--help", "-bogus"}, Outcome::kHelp, ""},
      {{"-help=yes"}, Outcome::kHelp, ""},
      {{"-out", "/t", "-h"}, Outcome::kHelp, ""},
      {{"-Out=/t"}, Outcome::kError, "flag provided but not defined: -Out"},
      {{"--bogus=1"}, Outcome::kError, "flag provided but not defined: -bogus"},
      {{"-H"}, Outcome::kError, "flag provided but not defined: -H"},
      {{"-out"}, Outcome::kError, "flag needs an argument: -out"},
      {{"---out"}, Outcome::kError, "bad flag syntax: ---out"},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
      {{"--=x"}, Outcome::kError, "bad flag syntax: --=x"},
      {{"-bogus", "-h"}, Outcome::kError, "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    Result<CommandLine> o = parse(c.args);
    EXPECT_EQ(outcomeOf(o), c.kind) << c.args[0];
    EXPECT_EQ(o.ok() ? "" : o.error().text(), c.message) << c.args[0];
  }
}

}  // namespace
}  // namespace tokenkeeper::settings
