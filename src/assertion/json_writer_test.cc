#include "assertion/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace tokenkeeper {
namespace {

using namespace std::string_literals;

TEST(JSONWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"\x00\x01\x1f"s, "\\u0000\\u0001\\u001f"},
      {"\x0b\x1b", "\\u000b\\u001b"},
      {"<>&", "\\u003c\\u003e\\u0026"},
      {"https://a.example/b?c=d", "https://a.example/b?c=d"},
      {"\x7f", "\x7f"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // neighbours stay
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD is copied
      // Each stray byte becomes one U+FFFD.
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\x80", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong '/'
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // cut short
      {"\xE2\x80<", "\xEF\xBF\xBD\xEF\xBF\xBD\\u003c"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF itself
  };
  for (const Case& c : cases) {
    std::string out = "x";
    appendJSONString(out, c.in);
    EXPECT_EQ(out, "x\"" + c.out + "\"") << testing::PrintToString(c.in);
  }
}

TEST(JSONWriterTest, ObjectIsCompactAndSortedByBytes) {
  JSONObject v = {
      {"typ", "JWT"s}, {"\xC3\xA9", int64_t{1}}, {"alg", "RS256"s}, {"Z", int64_t{0}},
      {"kid", "k"s},
  };
  Result<std::string> out = writeJSONObject(v);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(),
            "{\"Z\":0,\"alg\":\"RS256\",\"kid\":\"k\",\"typ\":\"JWT\",\"\xC3\xA9\":1}");
}

TEST(JSONWriterTest, Integers) {
  JSONObject v = {
      {"a", int64_t{-1}},
      {"b", std::numeric_limits<int64_t>::min()},
      {"c", std::numeric_limits<int64_t>::max()},
      {"d", int64_t{1700000300}},
  };
  Result<std::string> out = writeJSONObject(v);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(),
            "{\"a\":-1,\"b\":-9223372036854775808,\"c\":9223372036854775807,\"d\":1700000300}");
}

TEST(JSONWriterTest, EmptyObjectAndDuplicateNames) {
  Result<std::string> empty = writeJSONObject({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "{}");

  Result<std::string> dup = writeJSONObject({{"a", "x"s}, {"b", "y"s}, {"a", int64_t{2}}});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "duplicate JSON member a");
}

}  // namespace
}  // namespace tokenkeeper
