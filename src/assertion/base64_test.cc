#include "assertion/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
    EXPECT_EQ(encodeBase64URL(c.in), c.out) << c.out;
  }
}

TEST(DecodeBase64Test, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;  // nullopt: refused
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", std::string_view("\xfb\xff\xbf", 3)},
      {"AAA=", std::string_view("\x00\x00", 2)},
      // Bits left over in the last character are not looked at.
      {"Zh==", "f"},
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg=a", std::nullopt},
      {"=Zm9", std::nullopt},
      {"Zg==Zm9v", std::nullopt},
      {"-_-_", std::nullopt},
      {"Zm 9", std::nullopt},
      {"Zm9\n", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<SecretBytes> got = decodeBase64(c.in);
    ASSERT_EQ(got.ok(), c.out.has_value()) << c.in;
    if (got.ok()) {
      EXPECT_EQ(std::string_view(got.value()), *c.out) << c.in;
    } else {
      EXPECT_EQ(got.error().text(), "the text is not base64 with padding") << c.in;
    }
  }
}

}  // namespace
}  // namespace tokenkeeper
