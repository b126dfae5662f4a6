#include "assertion/base64url.h"

#include <gtest/gtest.h>

namespace tokenkeeper {
namespace {

TEST(Base64URLTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The RFC 4648 vectors without padding, then the two bytes whose standard
  // encoding holds '+' and '/'.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xfb\xff\xbf", 3), "-_-_"},
      {std::string_view("\x00\x00", 2), "AAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.in), c.out) << c.out;
  }
}

}  // namespace
}  // namespace tokenkeeper
