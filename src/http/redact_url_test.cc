#include "http/redact_url.h"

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
      // Forms that libcurl reads as user information, and sends.
      {"http:/alice:pw1@host", "http:/alice:xxxxx@host"},
      {"http:///alice:pw1@host/t", "http:///alice:xxxxx@host/t"},
      {"HTTP://alice:p%2Fw@host/", "HTTP://alice:xxxxx@host/"},
      {"http://alice:pw@[::1]:8080/t", "http://alice:xxxxx@[::1]:8080/t"},
      {"http://:pw@host/", "http://:xxxxx@host/"},
      // A proxy without a scheme, as libcurl reads it.
      {"bob:pw@proxy:3128", "bob:xxxxx@proxy:3128"},
      {"http:alice:pw@host", "http:xxxxx@host"},
      // libcurl reads the first "@" as the end of the user information.
      {"http://u:a@b/c@host/", "http://u:xxxxx@b/c@host/"},
      // Passwords that libcurl cannot read: everything up to the last "@"
      // of the authority goes.
      {"https://alice:ab/cd+ef==@host", "https://alice:xxxxx@host"},
      {"https://alice:ab/cd+ef==@host/oauth/v2/token?x=1",
       "https://alice:xxxxx@host/oauth/v2/token?x=1"},
      {"https://alice:ab#cd@host/t", "https://alice:xxxxx@host/t"},
      {"https://alice:ab?cd@host/t", "https://alice:xxxxx@host/t"},
      {"http://bob:px/pw5@proxy:3128", "http://bob:xxxxx@proxy:3128"},
      {"http:////alice:pw@host", "http:////alice:xxxxx@host"},
      {"http://u:p w@host/", "http://u:xxxxx@host/"},
      {"https://host:99999/p", "https://host:99999/p"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
}

TEST(RedactURLTest, HidesQuotedURLsInAText) {
  const std::string proxy = "http://bob:px/pw5@proxy:3128";
  EXPECT_EQ(redactURLsIn("Unsupported proxy syntax in '" + proxy + "'", {"", proxy}),
            "Unsupported proxy syntax in 'http://bob:xxxxx@proxy:3128'");
  EXPECT_EQ(redactURLsIn("a http://u:p@h b http://u:p@h", {"http://u:p@h"}),
            "a http://u:xxxxx@h b http://u:xxxxx@h");
  EXPECT_EQ(redactURLsIn("Failed to connect", {"http://u:p@h"}), "Failed to connect");
}

}  // namespace
}  // namespace tokenkeeper
