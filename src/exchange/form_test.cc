#include "exchange/form.h"

#include <gtest/gtest.h>

namespace tokenkeeper {
namespace {

TEST(FormTest, FieldsInByteOrderAndExactEscaping) {
  struct Case {
    std::string scope, want;
  } cases[] = {
      {"openid",
       "assertion=a.b-c_d&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"
       "&scope=openid"},
      {"openid profile",
       "assertion=a.b-c_d&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3A"
       "jwt-bearer&scope=openid+profile"},
      {"",
       "assertion=a.b-c_d&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"
       "&scope="},
      {"urn:zitadel:iam:org:project:id:zitadel:aud ~x+y/z&=%\xc3\xa9",
       "assertion=a.b-c_d&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"
       "&scope=urn%3Azitadel%3Aiam%3Aorg%3Aproject%3Aid%3Azitadel%3Aaud+~x%2By%2Fz%26%3D%25%C3%A9"},
  };
  for (const Case& c : cases) {
    // Filled in the cycle's order; written in byte order of the names.
    EXPECT_EQ(encodeForm({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                          {"assertion", "a.b-c_d"},
                          {"scope", c.scope}}),
              c.want);
  }
}

}  // namespace
}  // namespace tokenkeeper
