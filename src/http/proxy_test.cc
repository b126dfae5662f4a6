#include "http/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tokenkeeper {
namespace {

TEST(ProxyTest, ChoosesBySchemeAndNoProxy) {
  struct Case {
    ProxyEnvironment env;
    const char* scheme;
    const char* host;
    int port;
    const char* want;
  } cases[] = {
      {{"", "", ""}, "https", "idp.test", 443, ""},
      {{"http://p:3128", "", ""}, "https", "idp.test", 443, "http://p:3128"},
      {{"http://p:3128", "", ""}, "http", "idp.test", 80, ""},
      {{"", "p:3128", ""}, "http", "idp.test", 80, "http://p:3128"},
      {{"", "http://u:pw@p:3128", ""}, "http", "idp.test", 80, "http://u:pw@p:3128"},
      // localhost and loopback are always direct.
      {{"", "http://p", ""}, "http", "localhost", 80, ""},
      {{"", "http://p", ""}, "http", "LOCALHOST", 80, ""},
      {{"", "http://p", ""}, "http", "127.0.0.1", 80, ""},
      {{"", "http://p", ""}, "http", "127.8.9.10", 80, ""},
      {{"", "http://p", ""}, "http", "[::1]", 80, ""},
      {{"", "http://p", ""}, "http", "::1", 80, ""},
      {{"", "http://p", ""}, "http", "[::ffff:127.0.0.1]", 80, ""},
      {{"", "http://p", ""}, "http", "[::FFFF:127.1.2.3]", 80, ""},
      {{"", "http://p", ""}, "http", "[::ffff:10.0.0.1]", 80, "http://p"},
      {{"", "http://p", ""}, "http", "[::2]", 80, "http://p"},
      // NO_PROXY forms.
      {{"", "http://p", "*"}, "http", "idp.test", 80, ""},
      {{"", "http://p", " * "}, "http", "idp.test", 80, ""},
      {{"", "http://p", "idp.test"}, "http", "idp.test", 80, ""},
      {{"", "http://p", "idp.test"}, "http", "a.idp.test", 80, ""},
      {{"", "http://p", "idp.test"}, "http", "xidp.test", 80, "http://p"},
      {{"", "http://p", ".idp.test"}, "http", "idp.test", 80, "http://p"},
      {{"", "http://p", ".idp.test"}, "http", "a.idp.test", 80, ""},
      {{"", "http://p", "*.idp.test"}, "http", "a.idp.test", 80, ""},
      {{"", "http://p", "other, IDP.test "}, "http", "idp.TEST", 80, ""},
      {{"", "http://p", "idp.test:8080"}, "http", "idp.test", 80, "http://p"},
      {{"", "http://p", "idp.test:8080"}, "http", "idp.test", 8080, ""},
      {{"", "http://p", "10.0.0.0/8"}, "http", "10.1.2.3", 80, ""},
      {{"", "http://p", "10.0.0.0/8"}, "http", "11.1.2.3", 80, "http://p"},
      {{"", "http://p", "192.0.2.7"}, "http", "192.0.2.7", 80, ""},
      {{"", "http://p", "2001:db8::/32"}, "http", "[2001:db8::5]", 80, ""},
      {{"", "http://p", "[2001:db8::5]:80"}, "http", "[2001:db8::5]", 80, ""},
      // IPv6 prefixes of three digits.
      {{"", "http://p", "2001:db8::/120"}, "http", "[2001:db8::5]", 80, ""},
      {{"", "http://p", "2001:db8::5/128"}, "http", "[2001:db8::5]", 80, ""},
      {{"", "http://p", "2001:db8::5/128"}, "http", "[2001:db8::6]", 80, "http://p"},
      {{"", "http://p", "10.0.0.0/0"}, "http", "11.1.2.3", 80, ""},
      {{"", "http://p", "10.0.0.0/32"}, "http", "10.0.0.0", 80, ""},
      // A malformed block is a name that no host matches: it exempts nothing.
      {{"", "http://p", "10.0.0.0/x"}, "http", "10.1.2.3", 80, "http://p"},
      {{"", "http://p", "10.0.0.0/"}, "http", "10.1.2.3", 80, "http://p"},
      {{"", "http://p", "10.0.0.0/8x"}, "http", "10.1.2.3", 80, "http://p"},
      {{"", "http://p", "10.0.0.0/33"}, "http", "10.1.2.3", 80, "http://p"},
      {{"", "http://p", "10.0.0.0/-1"}, "http", "10.1.2.3", 80, "http://p"},
      {{"", "http://p", "10.0.0.0/x"}, "http", "idp.test", 80, "http://p"},
      {{"", "http://p", "10.0.0.0/x, idp.test"}, "http", "idp.test", 80, ""},
      {{"", "http://p", "2001:db8::/x"}, "http", "[2001:db8::5]", 80, "http://p"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxyFor(c.env, c.scheme, c.host, c.port), c.want)
        << c.scheme << "://" << c.host << ":" << c.port << " no_proxy=" << c.env.noProxy;
  }
}

TEST(ProxyTest, UpperCaseNameWins) {
  setenv("HTTPS_PROXY", "http://upper", 1);
  setenv("https_proxy", "http://lower", 1);
  setenv("HTTP_PROXY", "", 1);
  setenv("http_proxy", "http://lower-http", 1);
  unsetenv("NO_PROXY");
  setenv("no_proxy", "idp.test", 1);
  ProxyEnvironment env = ProxyEnvironment::fromEnvironment();
  EXPECT_EQ(env.httpsProxy, "http://upper");
  EXPECT_EQ(env.httpProxy, "http://lower-http");
  EXPECT_EQ(env.noProxy, "idp.test");
  for (const char* k :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(k);
  }
}

}  // namespace
}  // namespace tokenkeeper
