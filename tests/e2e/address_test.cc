// End-to-end: the endpoint reached by each kind of loopback address a
// token URL may name: an IPv6 literal, and the name localhost (which libcurl
// maps to the loopback addresses itself), checked against a certificate
// that names it.
#include <gtest/gtest.h>

#include <string>

#include "e2e/service.h"

namespace tokenkeeper::testing {
namespace {

std::string withHost(const std::string& url, const std::string& from, const std::string& to) {
  std::string::size_type at = url.find("://" + from + ":");
  return at == std::string::npos ? ""
                                 : url.substr(0, at + 3) + to + url.substr(at + 3 + from.size());
}

TEST(AddressTest, MintsThroughEachKindOfLoopbackAddress) {
  struct Case {
    const char* name;
    const char* bind;
    bool tls;
    const char* host;  // replaces the bound address in the URL, if set
  } cases[] = {
      {"IPv6 literal, http", "::1", false, nullptr},
      {"IPv6 literal, https", "::1", true, nullptr},
      {"localhost, https", "127.0.0.1", true, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInOptions o;
    o.bind = c.bind;
    o.tls = c.tls;
    StandIn idp(o);
    Service s(idp);
    std::string url = idp.url();
    if (c.host != nullptr) {
      std::string bound = std::string(c.bind) == "::1" ? "[::1]" : c.bind;
      url = withHost(url, bound, c.host);
      ASSERT_NE(url, "") << idp.url();
    }
    s.env["TOKEN_URL"] = url;
    ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
    s.stop();
    std::vector<std::string> lines = s.lines();
    ASSERT_EQ(lines.size(), 1u) << s.stderrText();
    EXPECT_EQ(lines[0], "token written to " + s.outPath() + ", next mint in 48m0s");
    std::vector<StandInRequest> got = idp.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].verified) << got[0].why;
    EXPECT_EQ(s.token(), got[0].token.value_or("")) << "the token the endpoint issued";
  }
}

}  // namespace
}  // namespace tokenkeeper::testing
