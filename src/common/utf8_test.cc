#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tokenkeeper {
namespace {

TEST(UTF8Test, WellFormedAndIllFormedSequences) {
  struct Case {
    std::string in;
    size_t length;
    char32_t rune;
  } cases[] = {
      {"A", 1, U'A'},
      {"\xc3\xa9", 2, U'\u00e9'},
      {"\xe2\x80\xa8", 3, U'\u2028'},
      {"\xef\xbf\xbd", 3, U'\ufffd'},
      {"\xf0\x9f\x98\x80", 4, U'\U0001f600'},
      {"\xf4\x8f\xbf\xbf", 4, U'\U0010ffff'},
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},  // a lead byte past F4
      {"\xe2\x82", 0, 0},          // cut short
      {"\x80", 0, 0},              // lone continuation byte
      {"\xff", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t rune = 0;
    EXPECT_EQ(utf8SequenceLength(c.in, 0), c.length) << c.in;
    EXPECT_EQ(decodeUTF8(c.in, 0, &rune), c.length) << c.in;
    EXPECT_EQ(rune, c.rune) << c.in;
  }
}

}  // namespace
}  // namespace tokenkeeper
