#include "http/redirect_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tokenkeeper {
namespace {

using Kind = RedirectStep::Kind;

constexpr char kHTTP[] = "http://127.0.0.1:8080/oauth/v2/token";
constexpr char kHTTPS[] = "https://idp.test/oauth/v2/token";

struct Want {
  Kind kind;
  bool form;           // kFollow: whether the next request carries the form
  std::string reason;  // kRefuse
};

Want finalAnswer() { return {Kind::kFinal, false, ""}; }
Want follow(bool form) { return {Kind::kFollow, form, ""}; }
Want refuse(std::string reason) { return {Kind::kRefuse, false, std::move(reason)}; }

struct Case {
  const char* name;
  RedirectRequest answered;
  long status;
  std::string location;
  Want want;
};

// A followed step is the Location as given, one request further on; a
// refused one names the Location.
void check(const Case& c) {
  RedirectStep got = decideRedirect(c.answered, c.status, c.location);
  ASSERT_EQ(got.kind, c.want.kind) << c.name;
  if (c.want.kind == Kind::kFollow) {
    EXPECT_EQ(got.next.url, c.location) << c.name;
    EXPECT_EQ(got.next.carriesForm, c.want.form) << c.name;
    EXPECT_EQ(got.next.number, c.answered.number + 1) << c.name;
  }
  if (c.want.kind == Kind::kRefuse) {
    EXPECT_EQ(got.refusedURL, c.location) << c.name;
    EXPECT_EQ(got.reason, c.want.reason) << c.name;
  }
}

TEST(RedirectPolicyTest, StatusDecidesMethodAndBody) {
  const RedirectRequest post{kHTTP, true, 1};
  const RedirectRequest get{kHTTP, false, 2};
  const std::string next = "http://127.0.0.1:8080/next?x=1";
  const Case cases[] = {
      {"301 POST", post, 301, next, follow(false)},
      {"302 POST", post, 302, next, follow(false)},
      {"303 POST", post, 303, next, follow(false)},
      {"307 POST", post, 307, next, follow(true)},
      {"308 POST", post, 308, next, follow(true)},
      // Once a GET, a 307 or 308 repeats the GET.
      {"301 GET", get, 301, next, follow(false)},
      {"303 GET", get, 303, next, follow(false)},
      {"307 GET", get, 307, next, follow(false)},
      {"308 GET", get, 308, next, follow(false)},
      // Other 3xx answers are final even with a Location.
      {"300", post, 300, next, finalAnswer()},
      {"304", post, 304, next, finalAnswer()},
      {"305", post, 305, next, finalAnswer()},
      {"306", post, 306, next, finalAnswer()},
      {"309", post, 309, next, finalAnswer()},
      {"200", post, 200, next, finalAnswer()},
      {"201", post, 201, next, finalAnswer()},
      {"204", post, 204, next, finalAnswer()},
      {"400", post, 400, next, finalAnswer()},
      {"401", post, 401, next, finalAnswer()},
      {"405", get, 405, next, finalAnswer()},
      {"503", post, 503, next, finalAnswer()},
      // A redirect without Location is the final answer.
      {"301 no Location", post, 301, "", finalAnswer()},
      {"302 no Location", post, 302, "", finalAnswer()},
      {"303 no Location", post, 303, "", finalAnswer()},
      {"307 no Location", post, 307, "", finalAnswer()},
      {"308 no Location", post, 308, "", finalAnswer()},
  };
  for (const Case& c : cases) check(c);
}

TEST(RedirectPolicyTest, TenRequestsInARowAtMost) {
  const std::string again = "http://127.0.0.1:8080/again";
  const std::string limit = "stopped after 10 redirects";
  const Case cases[] = {
      {"first", {kHTTP, true, 1}, 307, again, follow(true)},
      {"ninth", {kHTTP, true, 9}, 307, again, follow(true)},
      {"ninth, GET", {kHTTP, false, 9}, 302, again, follow(false)},
      {"tenth", {kHTTP, true, 10}, 307, again, refuse(limit)},
      {"tenth, GET", {kHTTP, false, 10}, 302, again, refuse(limit)},
      {"tenth, 301", {kHTTP, false, 10}, 301, again, refuse(limit)},
      // The limit is named before the scheme.
      {"tenth, to http", {kHTTPS, true, 10}, 307, again, refuse(limit)},
      // The tenth request may still get a final answer.
      {"tenth, 200", {kHTTP, true, 10}, 200, again, finalAnswer()},
      {"tenth, no Location", {kHTTP, true, 10}, 307, "", finalAnswer()},
      {"tenth, 300", {kHTTP, true, 10}, 300, again, finalAnswer()},
  };
  for (const Case& c : cases) check(c);
}

TEST(RedirectPolicyTest, NeverFromHTTPSToHTTP) {
  const std::string refused = "redirect from https to http refused";
  const RedirectRequest https{kHTTPS, true, 1};
  const RedirectRequest http{kHTTP, true, 1};
  const Case cases[] = {
      {"https to http, 307", https, 307, "http://127.0.0.1:8080/x", refuse(refused)},
      {"https to http, 308", https, 308, "http://idp.test/x", refuse(refused)},
      {"https to http, 302", https, 302, "http://idp.test/x", refuse(refused)},
      {"https to HTTP", https, 308, "HTTP://idp.test/x", refuse(refused)},
      {"https to http, GET", {kHTTPS, false, 3}, 301, "http://idp.test/x", refuse(refused)},
      {"HTTPS to http", {"HTTPS://idp.test/t", true, 1}, 307, "http://idp.test/x", refuse(refused)},
      // A final answer is not a redirect, whatever its Location.
      {"https, 300 to http", https, 300, "http://idp.test/x", finalAnswer()},
      {"https to https", https, 307, "https://idp.test:8443/x", follow(true)},
      {"http to https", http, 308, "https://127.0.0.1/x", follow(true)},
      {"http to http", http, 302, "http://localhost:9/x", follow(false)},
      // Any other scheme is the client's to refuse, as for the first URL.
      {"https to ftp", https, 302, "ftp://127.0.0.1/x", follow(false)},
      {"http to ftp", http, 307, "ftp://127.0.0.1/x", follow(true)},
      // So is a Location that does not parse as a URL.
      {"https to unparsable", https, 307, "http://[::1/x", follow(true)},
  };
  for (const Case& c : cases) check(c);
}

TEST(RedirectPolicyTest, LocationIsFollowedAsGiven) {
  // The client hands over the Location as libcurl resolved it; the policy
  // changes nothing in it, user information included.
  const RedirectRequest answered{"http://svc:s3cret@127.0.0.1:8080/oauth/v2/token", true, 4};
  const Case cases[] = {
      {"same host, other path", answered, 307, "http://svc:s3cret@127.0.0.1:8080/same-host?x=1",
       follow(true)},
      {"other host", answered, 302, "http://localhost:8081/x", follow(false)},
      {"other port", answered, 303, "http://127.0.0.1:9/x#frag", follow(false)},
      {"IPv6", answered, 301, "https://[::1]:8443/t", follow(false)},
  };
  for (const Case& c : cases) check(c);
}

TEST(RedirectPolicyTest, FormIsPostedAgainOnlyToItsOwnHost) {
  const std::string refused = "redirect to another host refused";
  const RedirectRequest post{"https://idp.test/oauth/v2/token", true, 1};
  const RedirectRequest get{"https://idp.test/oauth/v2/token", false, 2};
  const Case cases[] = {
      {"307 to another host", post, 307, "https://evil.test/x", refuse(refused)},
      {"308 to another host", post, 308, "https://evil.test/x", refuse(refused)},
      {"308 to a subdomain", post, 308, "https://a.idp.test/x", refuse(refused)},
      {"307 to an address", post, 307, "https://127.0.0.1/x", refuse(refused)},
      {"307 with credentials", post, 307, "https://idp.test@evil.test/x", refuse(refused)},
      // The same host: names compared without regard to case, ports apart.
      {"307 same host", post, 307, "https://idp.test/other", follow(true)},
      {"307 other case", post, 307, "https://IDP.Test/other", follow(true)},
      {"308 other port", post, 308, "https://idp.test:8443/other", follow(true)},
      // No form goes with these.
      {"301 to another host", post, 301, "https://evil.test/x", follow(false)},
      {"302 to another host", post, 302, "https://evil.test/x", follow(false)},
      {"303 to another host", post, 303, "https://evil.test/x", follow(false)},
      {"307 after a GET", get, 307, "https://evil.test/x", follow(false)},
      // The limit is named first.
      {"tenth, another host",
       {post.url, true, 10},
       307,
       "https://evil.test/x",
       refuse("stopped after 10 redirects")},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace tokenkeeper
