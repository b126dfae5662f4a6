// The mint cycle in process, where a test can give the HTTP client shorter
// bounds than the service's own: a hung endpoint and a stalled body.
#include "exchange/mint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/standin.h"

namespace tokenkeeper {
namespace {

using testing::StandIn;
using testing::StandInOptions;
using testing::TempDir;
using testing::TestKeys;

config configFor(const StandIn& idp, const TempDir& dir) {
  config c;
  c.tokenURL = idp.url();
  c.issuer = idp.options().issuer;
  c.userID = idp.options().userID;
  c.keyPath = TestKeys::first().keyPath();
  c.scope = "openid";
  c.outPath = dir.join("token");
  return c;
}

// Answers that run into one of the client's bounds, shortened to 700 ms.
// Each ends the cycle with its own message, and no token file is written.
TEST(MintTest, BoundedAnswersFailWithTheirCause) {
  struct Case {
    const char* name;
    const char* script;
    bool headBound;    // else the body's bound
    std::string want;  // "URL" stands for the stand-in's URL
  } cases[] = {
      {"a hung endpoint", R"([{"hang": true}])", true,
       "token request failed: Post \"URL\": timeout awaiting response headers"},
      // The head at once, the body only after the bound: the cycle goes on
      // with no body bytes, and reports the refusal with an empty body.
      {"a refusal whose body stalls", R"([{"status": 400, "body": "late", "delay_body": 3}])",
       false, "token endpoint returned 400: "},
      // A 200 answer whose body stalls: the decoder says that the answer
      // was cut short, and why.
      {"a token answer whose body stalls",
       R"([{"body": "{\"access_token\":\"t\"}", "delay_body": 3}])", false,
       "cannot decode the token response: unexpected end of JSON input (the answer was cut "
       "short: timeout reading the response body)"},
  };
  for (const Case& c : cases) {
    StandInOptions o;
    o.script = c.script;
    StandIn idp(o);
    TempDir dir;
    HTTPClientOptions options;
    (c.headBound ? options.headTimeout : options.bodyTimeout) = std::chrono::milliseconds(700);
    HTTPClient client(options);
    Result<std::chrono::nanoseconds> r = mintAndWrite(configFor(idp, dir), client);
    ASSERT_FALSE(r.ok()) << c.name;
    std::string want = c.want;
    if (size_t at = want.find("URL"); at != std::string::npos) want.replace(at, 3, idp.url());
    EXPECT_EQ(r.error().text(), want) << c.name;
    EXPECT_EQ(testing::readFileOrEmpty(dir.join("token")), "") << c.name;
  }
}

TEST(MintTest, ReturnsTheLifetimeAndReusesTheConnection) {
  StandInOptions o;
  o.expiresIn = "90";
  StandIn idp(o);
  TempDir dir;
  HTTPClient client{HTTPClientOptions()};
  for (int cycle = 0; cycle < 3; ++cycle) {
    Result<std::chrono::nanoseconds> r = mintAndWrite(configFor(idp, dir), client);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), std::chrono::seconds(90));
  }
  std::vector<testing::StandInRequest> got = idp.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].connection, got[1].connection);
  EXPECT_EQ(got[1].connection, got[2].connection);
  EXPECT_EQ(testing::readFileOrEmpty(dir.join("token")), *got[2].token);
}

}  // namespace
}  // namespace tokenkeeper
