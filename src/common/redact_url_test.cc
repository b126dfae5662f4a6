#include "common/redact_url.h"

#include <gtest/gtest.h>

namespace tokenkeeper {
namespace {

TEST(RedactURLTest, HidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:secret@host/oauth/v2/token", "https://user:xxxxx@host/oauth/v2/token"},
      {"https://user:s%40c:r@t@host:8443/p?q=a@b", "https://user:xxxxx@host:8443/p?q=a@b"},
      {"https://user:@host/", "https://user:xxxxx@host/"},
      {"https://user@host/", "https://user@host/"},
      {"https://host/p?x=a:b@c", "https://host/p?x=a:b@c"},
      {"http://u:p@proxy:3128", "http://u:xxxxx@proxy:3128"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tokenkeeper
