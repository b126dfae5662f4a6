/*
 * Checks how an error's text is built from a template and its arguments, how a cause is folded
 * into its context, and which leading part of the text counts as the program's own. It then checks
 * the types that hold either a value or an error, asked properly and improperly. The own-text and
 * misuse tests walk tables, and a failing check prints the name of its row. Arguments made by the
 * gate in common/outside_text.h stand for text from outside, while plain strings count as the
 * program's own.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace tokenkeeper {
namespace {

TEST(ErrorTest, LeafExpandsArgumentsInOnePass) {
  // The first argument itself holds "%w" and "%s". A second scan of the result would treat them as
  // places to fill, so they have to come out untouched. Arguments are strings even where the
  // template says %d.
  Error e("cannot read the key %s: %d", {"/k%w%s", "7"});
  EXPECT_EQ(e.text(), "cannot read the key /k%w%s: 7");
}

TEST(ErrorTest, WrapPutsCauseTextWhereWStands) {
  Error inner("open /k: no such file or directory");
  // The cause fills %w and the list after it fills the other places, so the order of the call
  // differs from the order in the template.
  Error outer = Error::wrap("cannot read the key %s: %w", inner, {"/k"});
  EXPECT_EQ(outer.text(), "cannot read the key /k: open /k: no such file or directory");
  Error top = Error::wrap("cannot mint a token: %w", outer);
  EXPECT_EQ(top.text(),
            "cannot mint a token: cannot read the key /k: open /k: no such file or directory");
  // The wrapped text goes in as it is: a "%s" or "%w" in it is not expanded again.
  Error literal = Error::wrap("%s: %w", Error("a%sb%w"), {"x"});
  EXPECT_EQ(literal.text(), "x: a%sb%w");
}

// The own words are what the service manager's status shows: whole
// clauses of the program's own text, never a byte from outside, never a
// word that only leads into what was left out.
TEST(ErrorTest, OwnTextIsTheWholeClausesBeforeTheOutsideText) {
  // The bound of 64 is longer than each of these texts and none holds a token's value, so the gate
  // leaves them as they are. Only their type marks them as outside text.
  OutsideText url = outsideText("https://idp.example/token", 64);
  OutsideText reason = outsideText("Connection refused", 64);
  OutsideText body = outsideText("{\"error\":\"invalid_grant\"}", 64);
  // The word Post only leads into the URL, so nothing of this error is its own text. In the next
  // one "400" is a plain string, and the colon closes its clause before the body begins.
  Error post("Post \"%s\": %s", {url, reason});
  Error refused("token endpoint returned %d: %s", {"400", body});
  Error own("open /k: no such file or directory");
  // The joining ": " is dropped when nothing of the cause follows it: "token request failed: %w"
  // over post gives "token request failed". In "lost (%w)" no colon closes the clause before the
  // cause, so nothing is left.
  struct Case {
    const char* name;
    Error error;
    std::string ownText;
  } cases[] = {
      {"no outside text", own, "open /k: no such file or directory"},
      {"an outside argument first", post, ""},
      {"an own argument before the outside one", refused, "token endpoint returned 400"},
      {"an outside argument after own words", Error("got %s", {body}), ""},
      {"a context over a cause without words", Error::wrap("token request failed: %w", post),
       "token request failed"},
      {"two contexts over a cause without words",
       Error::wrap("cannot mint a token: %w", Error::wrap("token request failed: %w", post)),
       "cannot mint a token: token request failed"},
      {"a context over a cause with words", Error::wrap("cannot mint a token: %w", refused),
       "cannot mint a token: token endpoint returned 400"},
      {"a context with an own argument", Error::wrap("cannot read the key %s: %w", post, {"/k"}),
       "cannot read the key /k"},
      {"a context over a cause without outside text", Error::wrap("cannot mint a token: %w", own),
       "cannot mint a token: open /k: no such file or directory"},
      {"a context that is itself outside", Error::wrap("%s: %w", own, {url}), ""},
      {"a context not joined by a colon", Error::wrap("lost (%w)", post), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.ownText(), c.ownText) << c.name;
    // Own text has to be a prefix of the full text, not merely a part of it. For rows that expect
    // nothing this compares two empty strings and holds trivially.
    EXPECT_EQ(c.error.text().substr(0, c.ownText.size()), c.ownText) << c.name;
  }
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<std::string> good(std::string("tok"));
  // ASSERT rather than EXPECT, since calling value() on an error would end the whole test process
  // instead of failing this test.
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), "tok");
  Result<std::string> bad(Error("boom"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "boom");
  // A Status starts out ok without being given anything, and assigning an Error turns the same
  // object into a failed one.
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
    // Kept as a function so that building the table misuses nothing; the call happens only inside
    // EXPECT_DEATH.
    std::function<void()> misuse;
    // A regular expression matched against what the dying process writes to standard error, hence
    // the escaped parentheses.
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
         // The move makes this a call on an rvalue, which overload resolution can send to a
         // different value() than the two rows above.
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
    // The misuse runs in a child process, so its abort leaves this loop free to go on to the next
    // row.
    EXPECT_DEATH(c.misuse(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace tokenkeeper
