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

TEST(MintTest, HungEndpointFailsAfterTheHeadBound) {
  StandInOptions o;
  o.script = R"([{"hang": true}])";
  StandIn idp(o);
  TempDir dir;
  HttpClientOptions options;
  options.headTimeout = std::chrono::milliseconds(700);
  HttpClient client(options);
  Result<std::chrono::nanoseconds> r = mintAndWrite(configFor(idp, dir), client);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "token request failed: Post \"" + idp.url() + "\": timeout awaiting response headers");
  EXPECT_EQ(testing::readFileOrEmpty(dir.join("token")), "");
}

TEST(MintTest, StalledBodyEndsTheReadWithTheBytesReceived) {
  StandInOptions o;
  // The head at once, the body only after the bound: the cycle goes on
  // with no body bytes, and reports the refusal with an empty body.
  o.script = R"([{"status": 400, "body": "late", "delay_body": 3}])";
  StandIn idp(o);
  TempDir dir;
  HttpClientOptions options;
  options.bodyTimeout = std::chrono::milliseconds(700);
  HttpClient client(options);
  Result<std::chrono::nanoseconds> r = mintAndWrite(configFor(idp, dir), client);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "token endpoint returned 400: ");
}

TEST(MintTest, ReturnsTheLifetimeAndReusesTheConnection) {
  StandInOptions o;
  o.expiresIn = "90";
  StandIn idp(o);
  TempDir dir;
  HttpClient client{HttpClientOptions()};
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

namespace tokenkeeper {
namespace {

// A 200 answer whose body stalls past the bound: the decoder's message
// says that the answer was cut short, and why.
TEST(MintTest, StalledTokenAnswerSaysItWasCutShort) {
  StandInOptions o;
  o.script = R"([{"body": "{\"access_token\":\"t\"}", "delay_body": 3}])";
  StandIn idp(o);
  TempDir dir;
  HttpClientOptions options;
  options.bodyTimeout = std::chrono::milliseconds(700);
  HttpClient client(options);
  Result<std::chrono::nanoseconds> r = mintAndWrite(configFor(idp, dir), client);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "cannot decode the token response: unexpected end of JSON input (the answer was cut "
            "short: timeout reading the response body)");
  EXPECT_EQ(testing::readFileOrEmpty(dir.join("token")), "");
}

}  // namespace
}  // namespace tokenkeeper
